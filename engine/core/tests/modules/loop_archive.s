# A table-7 archiver whose one entry, named "self", is the archive itself.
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
        jne     1f
        movl    $1, given
        call    __Copy_P_File
        movl    $0x666c6573, _Zip_Name
        movb    $0, _Zip_Name+4
        xorl    %eax, %eax
        ret
1:      movl    $1, %eax
        ret
        .data
given:  .long   0
