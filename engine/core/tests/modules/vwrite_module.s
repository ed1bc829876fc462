# Two 10-byte writes through __V_Write; the counts go to _Page_B.
        .text
        .globl  _decode
_decode:
        pushl   $10
        pushl   $_Page_A
        call    __V_Write
        addl    $8, %esp
        movl    %eax, _Page_B
        pushl   $10
        pushl   $_Page_A
        call    __V_Write
        addl    $8, %esp
        movl    %eax, _Page_B+4
        xorl    %eax, %eax
        ret
