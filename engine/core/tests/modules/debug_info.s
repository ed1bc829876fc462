# Assembled with DWARF debug information: its .debug_* sections have long
# names and secrel32 relocations, and are not loaded.
        .text
        .globl  _decode
_decode:
        movl    _answer, %eax
        ret
        .data
        .globl  _answer
_answer:
        .long   0x51
