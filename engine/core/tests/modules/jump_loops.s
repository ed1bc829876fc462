# Loops of the same shape (a jump, then a decrement and a branch back) whose
# blocks stay on one page, jump to another page, or span two pages. Each
# takes the pass count as its argument. The int3 filler is never run: it
# only puts the code that follows it 4 KB further on.
        .text
        .globl  _spanning_loop
_spanning_loop:
        movl    4(%esp), %ecx
        jmp     1f
3:      jmp     1f
        # The section begins 16 bytes into its page, after the head of the
        # chunk: the block below begins on the last byte of that page.
        .org    4096 - 16 - 1
        .globl  _spanning_block
_spanning_block:
1:      decl    %ecx
        jnz     3b
        ret

        .globl  _same_page_loop
_same_page_loop:
        movl    4(%esp), %ecx
        jmp     1f
3:      jmp     1f
1:      decl    %ecx
        jnz     3b
        ret

        .globl  _cross_page_loop
_cross_page_loop:
        movl    4(%esp), %ecx
        jmp     1f
3:      jmp     1f
        .fill   4096, 1, 0xCC
1:      decl    %ecx
        jnz     3b
        ret
