# Entry points of a format with two entries: the file's first 1024 bytes,
# then its second 1024 bytes (each in _Page_A, zero-filled after the end of
# the file), both with sub-type 1. No cures; no embedded archive.
        .text
        .globl  _DoStdJump, _IsProgram, _GetFirstEntry, _GetNextEntry
        .globl  _CureStdFile, _CureStdSector, _GetArchOffs
_DoStdJump:
_CureStdSector:
        xorl    %eax, %eax
        ret
_IsProgram:
        movl    $1, %eax
        ret
_CureStdFile:
        movl    $5, %eax
        ret
_GetArchOffs:
        movl    $-1, %eax
        ret
_GetFirstEntry:
        movl    $0, next
        jmp     load
_GetNextEntry:
        cmpl    $1024, next
        je      load
        xorl    %eax, %eax
        ret
load:
        pushl   %edi
        movl    $_Page_A, %edi
        movl    $256, %ecx
        xorl    %eax, %eax
        rep stosl
        popl    %edi
        pushl   next
        call    __Seek
        addl    $4, %esp
        addl    $1024, next
        pushl   $1024
        pushl   $_Page_A
        call    __Read
        addl    $8, %esp
        movb    $1, _Sub_Type
        movl    $1, %eax
        ret
        .data
next:   .long   0
