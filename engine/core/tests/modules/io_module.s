# Exercises the file callbacks, _Printf, _Check_Sum, _New and the save stack.
# Results go to _Page_B for the host to check.
        .text
        .globl  _decode
_decode:
        pushl   $0
        call    __Seek
        addl    $4, %esp
        pushl   $16
        pushl   $_Page_A
        call    __Read
        addl    $8, %esp
        movl    %eax, _read_count
        pushl   $16
        pushl   $_Page_A
        call    _Check_Sum
        addl    $8, %esp
        movl    %eax, _Page_B
        pushl   $_Full_Name
        pushl   _Page_B
        pushl   _read_count
        pushl   $format
        call    _Printf
        addl    $16, %esp
        movl    %eax, _Page_B+16
        pushl   $0x20
        call    __Seek
        addl    $4, %esp
        pushl   $2
        pushl   $ok_text
        call    __Write
        addl    $8, %esp
        movl    %eax, _Page_B+20
        pushl   $100
        call    _New
        addl    $4, %esp
        movl    %eax, _Page_B+4
        pushl   $4
        pushl   $_Page_A
        call    __S_Save
        addl    $8, %esp
        pushl   $_Page_B+8
        call    __S_Load
        addl    $4, %esp
        movl    %eax, _Page_B+12
        movl    _read_count, %eax
        movl    %eax, _Page_B+24
        movl    $7, %eax
        ret

        .data
format: .asciz  "len=%d sum=%08x name=%s"
ok_text:
        .ascii  "OK"
        .comm   _read_count, 4
