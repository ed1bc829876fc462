# A table-7 archiver whose one entry never ends: it writes 32 KB blocks into
# the current file through __Write until the write is refused (at most 64 MB,
# so that a build without the limit still ends).
        .text
        .globl  _decode
_decode:
        cmpl    $0, _P_N
        jne     extract
        movl    $0, given
        xorl    %eax, %eax
        ret
extract:
        cmpl    $0, given
        jne     last
        movl    $1, given
        pushl   %ebx
        movl    $2048, %ebx
1:      pushl   $32768
        pushl   $_Page_C
        call    __Write
        addl    $8, %esp
        testl   %eax, %eax
        jz      2f
        decl    %ebx
        jnz     1b
2:      popl    %ebx
        movl    $0x626d6f62, _Zip_Name
        movb    $0, _Zip_Name+4
        xorl    %eax, %eax
        ret
last:   movl    $1, %eax
        ret
        .data
given:  .long   0
