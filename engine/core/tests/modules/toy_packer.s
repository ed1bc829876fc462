# A table-6 packer: "TOYPACK!" followed by the payload XORed with 0x5A. It
# confirms the format (_P_N 0) and unpacks the payload into the current file.
        .text
        .globl  _decode
_decode:
        cmpl    $0, _P_N
        jne     unpack
        xorl    %eax, %eax
        ret
unpack:
        pushl   %ebx
        pushl   $0
        pushl   $8
        call    __P_Seek
        addl    $8, %esp
next:
        pushl   $32768
        pushl   $_Page_C
        call    __P_Read
        addl    $8, %esp
        testl   %eax, %eax
        jz      done
        movl    %eax, %ecx
        movl    $_Page_C, %edx
1:      xorb    $0x5A, (%edx)
        incl    %edx
        loop    1b
        pushl   %eax
        pushl   $_Page_C
        call    __Write
        addl    $8, %esp
        jmp     next
done:
        popl    %ebx
        xorl    %eax, %eax
        ret
