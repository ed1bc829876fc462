# The seven entry points of the core; each answers a distinct value, and
# _DoStdJump answers the sum of its five arguments.
        .text
        .globl  _DoStdJump, _IsProgram, _GetFirstEntry, _GetNextEntry
        .globl  _CureStdFile, _CureStdSector, _GetArchOffs
_DoStdJump:
        movl    4(%esp), %eax
        addl    8(%esp), %eax
        addl    12(%esp), %eax
        addl    16(%esp), %eax
        addl    20(%esp), %eax
        ret
_IsProgram:
        movl    $0x101, %eax
        ret
_GetFirstEntry:
        movl    $0x102, %eax
        ret
_GetNextEntry:
        movl    $0x103, %eax
        ret
_CureStdFile:
        movl    $0x104, %eax
        ret
_CureStdSector:
        movl    $0x105, %eax
        ret
_GetArchOffs:
        movl    $0x106, %eax
        ret
        .data
        .globl  _Psw
_Psw:   .asciz  "secret"
