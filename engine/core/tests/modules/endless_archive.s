# Confirms its format (answer 0 while _P_N is 0), then reports one more
# empty entry on every extract call and never says that the archive ended.
        .text
        .globl  _decode
_decode:
        cmpl    $0, _P_N
        je      1f
        movl    $0x00000065, _Zip_Name
1:      xorl    %eax, %eax
        ret
