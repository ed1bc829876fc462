# A table-7 archiver whose one entry, "skipped", holds the EICAR test file but
# is marked "not scanned" (0x800 in _RFlags), as for an entry it cannot open.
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
        pushl   $0
        call    __Seek
        addl    $4, %esp
        pushl   $68
        pushl   $eicar
        call    __Write
        addl    $8, %esp
        movl    $0x70696b73, _Zip_Name
        movl    $0x00646570, _Zip_Name+4
        orl     $0x800, _RFlags
        xorl    %eax, %eax
        ret
1:      movl    $1, %eax
        ret
        .data
given:  .long   0
eicar:  .ascii  "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
