# The entry points of the test bases: every file has one entry whose pages
# hold the file's first 1024 bytes (in _Page_A, zero-filled after the end of
# the file) with sub-type 1; the standard file cure (method 3) truncates the
# file to its first cure parameter.
        .text
        .globl  _DoStdJump, _IsProgram, _GetFirstEntry, _GetNextEntry
        .globl  _CureStdFile, _CureStdSector, _GetArchOffs
_DoStdJump:
        xorl    %eax, %eax
        ret
_IsProgram:
        movl    $1, %eax
        ret
_GetFirstEntry:
        pushl   %edi
        movl    $_Page_A, %edi
        movl    $256, %ecx
        xorl    %eax, %eax
        rep stosl
        popl    %edi
        pushl   $0
        call    __Seek
        addl    $4, %esp
        pushl   $1024
        pushl   $_Page_A
        call    __Read
        addl    $8, %esp
        movb    $1, _Sub_Type
        movl    $1, %eax
        ret
_GetNextEntry:
        xorl    %eax, %eax
        ret
_CureStdFile:
        cmpl    $3, 4(%esp)
        jne     1f
        pushl   8(%esp)
        call    __Ch_Size
        addl    $4, %esp
        testl   %eax, %eax
        jz      1f
        movl    $3, %eax
        ret
1:      movl    $5, %eax
        ret
_CureStdSector:
        xorl    %eax, %eax
        ret
_GetArchOffs:
        movl    $-1, %eax
        ret
