# Confirms its format (answer 0 while _P_N is 0), then never returns from an
# extract or unpack call: only the instruction budget ends it.
        .text
        .globl  _decode
_decode:
        cmpl    $0, _P_N
        jne     1f
        xorl    %eax, %eax
        ret
1:      jmp     1b
