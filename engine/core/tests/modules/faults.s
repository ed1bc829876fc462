# Modules that misbehave: each export is the entry of one test.
        .text
        .globl  _null_read
_null_read:
        movl    0, %eax
        ret
        .globl  _endless
_endless:
        jmp     _endless
        .globl  _divide_zero
_divide_zero:
        xorl    %ecx, %ecx
        divl    %ecx
        ret
        .globl  _write_code
_write_code:
        movl    $_write_code, %eax
        movl    $0, (%eax)
        ret
        .globl  _bad_buffer
_bad_buffer:
        pushl   $16
        pushl   $0x100
        call    __Read
        addl    $8, %esp
        ret
        .globl  _say_hello
_say_hello:
        pushl   $hello
        call    _Printf
        addl    $4, %esp
        movl    $0x1234, %eax
        ret
        .data
hello:  .asciz  "hello"
        .text
        .globl  _save_pages_thrice
_save_pages_thrice:
        call    _SavePages
        call    _SavePages
        call    _SavePages
        ret
