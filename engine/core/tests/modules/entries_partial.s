# Entry points without _GetArchOffs.
        .text
        .globl  _DoStdJump, _IsProgram, _GetFirstEntry, _GetNextEntry
        .globl  _CureStdFile, _CureStdSector
_DoStdJump:
_IsProgram:
_GetFirstEntry:
_GetNextEntry:
_CureStdFile:
_CureStdSector:
        movl    $1, %eax
        ret
