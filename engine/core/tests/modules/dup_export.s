        .text
        .globl  _twice
_twice:
        movl    $2, %eax
        ret
