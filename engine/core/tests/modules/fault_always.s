# Faults on every call, the format check included.
        .text
        .globl  _decode
_decode:
        movl    0x10, %eax
        ret
