# _Printf with "*" width and precision taken from negative arguments.
        .text
        .globl  _decode
_decode:
        pushl   $7
        pushl   $-4
        pushl   $42
        pushl   $-5
        pushl   $format
        call    _Printf
        addl    $20, %esp
        ret
        .data
format: .asciz  "[%.*d|%*d]"
