# Confirms its format (answer 0 while _P_N is 0), then faults on every
# extract or unpack call.
        .text
        .globl  _decode
_decode:
        cmpl    $0, _P_N
        jne     extract
        xorl    %eax, %eax
        ret
extract:
        movl    0x10, %eax
        ret
