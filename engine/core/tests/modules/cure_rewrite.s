# A table-4 module: the record's second check decides the match; the cure
# rewrites the file with a clean text and cuts it there.
        .text
        .globl  _decode, _cure
_decode:
        movl    $2, %eax
        ret
_cure:
        pushl   $0
        call    __Seek
        addl    $4, %esp
        pushl   $clean_end - clean
        pushl   $clean
        call    __Write
        addl    $8, %esp
        pushl   $clean_end - clean
        call    __Ch_Size
        addl    $4, %esp
        testl   %eax, %eax
        jz      1f
        movl    $3, %eax
        ret
1:      movl    $5, %eax
        ret
        .data
clean:  .ascii  "cleaned by the test cure\n"
clean_end:
