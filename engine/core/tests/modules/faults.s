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
# A store that faults ends the call there: what follows it in the same
# block never runs, so after_fault stays 0.
        .globl  _write_code
_write_code:
        movl    $_write_code, %eax
        movl    $0, (%eax)
        incl    after_fault
        ret
        .globl  _write_unmapped
_write_unmapped:
        movl    $1, 0x1000
        incl    after_fault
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
        .globl  _after_fault
_after_fault:
after_fault:
        .long   0
        .text
        .globl  _save_pages_thrice
_save_pages_thrice:
        call    _SavePages
        call    _SavePages
        call    _SavePages
        ret
        .globl  _bulk_sums
# Sums 32 KB of the page area 12000 times: cheap in instructions, costly for
# the host.
_bulk_sums:
        movl    $12000, %ecx
1:      pushl   %ecx
        pushl   $32768
        pushl   $_Header
        call    _Check_Sum
        addl    $8, %esp
        popl    %ecx
        decl    %ecx
        jnz     1b
        ret
        .globl  _jump_off_stack
# Calls __DoJump with its stack pointer moved into its own data, which lies
# above the guest stack.
_jump_off_stack:
        movl    %esp, saved_esp
        movl    $own_stack_top, %esp
        pushl   $_Header
        call    __DoJump
        movl    saved_esp, %esp
        ret
        .data
saved_esp:
        .long   0
        .space  2048
own_stack_top:
        .long   0
