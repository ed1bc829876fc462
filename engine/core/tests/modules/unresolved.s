        .text
        .globl  _decode
_decode:
        call    _No_Such_Symbol
        ret
