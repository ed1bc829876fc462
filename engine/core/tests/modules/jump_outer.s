# Calls __DoJump on _Header; whatever the jump records answer is returned
# plus 1, so the host sees that control came back to this module.
        .text
        .globl  _decode
_decode:
        pushl   $_Header
        call    __DoJump
        addl    $4, %esp
        incl    %eax
        ret
