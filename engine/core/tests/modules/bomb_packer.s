# A table-6 packer whose output never ends: it writes 32 KB blocks through
# __V_Write until the write limit refuses.
        .text
        .globl  _decode
_decode:
        cmpl    $0, _P_N
        jne     expand
        xorl    %eax, %eax
        ret
expand:
        pushl   $32768
        pushl   $_Page_C
        call    __V_Write
        addl    $8, %esp
        testl   %eax, %eax
        jnz     expand
        movl    $1, %eax
        ret
