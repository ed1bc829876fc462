# A jump module (table 1): prints from inside the nested call and answers 0x40.
        .text
        .globl  _decode
_decode:
        pushl   $text
        call    _Printf
        addl    $4, %esp
        movl    $0x40, %eax
        ret
        .data
text:   .asciz  "inner"
