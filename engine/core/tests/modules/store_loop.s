# Two loops of the same shape and length: one stores to the module's data
# (heap pages, read/write), the other only works in registers. Each takes
# the pass count as its argument.
        .text
        .globl  _store_loop
_store_loop:
        movl    4(%esp), %ecx
        xorl    %edx, %edx
1:      movl    %edx, %eax
        andl    $0x3FFC, %eax
        movl    %ecx, buffer(%eax)
        addl    $4, %edx
        decl    %ecx
        jnz     1b
        ret
        .globl  _register_loop
_register_loop:
        movl    4(%esp), %ecx
        xorl    %edx, %edx
1:      movl    %edx, %eax
        andl    $0x3FFC, %eax
        movl    %ecx, %esi
        addl    $4, %edx
        decl    %ecx
        jnz     1b
        ret
        .data
buffer: .fill   0x4000, 1, 0
