# Never returns from any call, its format check included: a loop of two
# blocks on different pages, which the emulator links by direct jumps. The
# int3 filler is never run.
        .text
        .globl  _decode
_decode:
1:      jmp     2f
        .fill   4096, 1, 0xCC
2:      jmp     1b
