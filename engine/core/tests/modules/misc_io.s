# The other file callbacks and services; results go to _Page_B.
        .text
        .globl  _decode
_decode:
        pushl   $2
        pushl   $-5
        call    __LSeek                 # 5 bytes before the end
        addl    $8, %esp
        movl    %eax, _Page_B
        pushl   $10
        call    __Ch_Size               # truncate the current file to 10
        addl    $4, %esp
        movl    %eax, _Page_B+4
        pushl   $0
        pushl   $3
        call    __P_Seek                # second file from offset 3
        addl    $8, %esp
        pushl   $0x10004                # count taken as 16 bits: 4
        pushl   $_Page_A
        call    __P_Read
        addl    $8, %esp
        movl    %eax, _Page_B+8
        call    __Copy_P_File
        movl    %eax, _Page_B+12
        pushl   $16
        call    _Get_Sector_Image
        addl    $4, %esp
        movzwl  510(%eax), %ecx
        movl    %ecx, _Page_B+16
        pushl   $1
        call    __Rotate
        addl    $4, %esp
        movl    %eax, _Page_B+20
        xorl    %eax, %eax
        ret
