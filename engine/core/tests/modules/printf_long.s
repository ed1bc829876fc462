# _Printf with a 600-character result.
        .text
        .globl  _decode
_decode:
        pushl   $long_text
        pushl   $format
        call    _Printf
        addl    $8, %esp
        ret
        .data
format: .asciz  "%s"
long_text:
        .fill   600, 1, 'x'
        .byte   0
