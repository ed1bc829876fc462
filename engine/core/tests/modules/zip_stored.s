# A table-7 archiver for stored ZIP archives: it walks the local file
# headers of the archive (the second file) and extracts each entry that
# __CheckExt accepts into the current file.
        .text
        .globl  _decode
_decode:
        pushl   %ebx
        pushl   %esi
        cmpl    $0, _P_N
        jne     next_entry
        pushl   $0
        pushl   $0
        call    __P_Seek
        addl    $8, %esp
        xorl    %eax, %eax
        jmp     done
next_entry:
        pushl   $30
        pushl   $header
        call    __P_Read
        addl    $8, %esp
        cmpl    $30, %eax
        jne     end_of_archive
        cmpl    $0x04034b50, header
        jne     end_of_archive
        movzwl  header+26, %ebx
        cmpl    $511, %ebx
        ja      end_of_archive
        pushl   %ebx
        pushl   $_Zip_Name
        call    __P_Read
        addl    $8, %esp
        cmpl    %ebx, %eax
        jne     end_of_archive
        movb    $0, _Zip_Name(%ebx)
        movzwl  header+28, %eax
        pushl   $1
        pushl   %eax
        call    __P_Seek
        addl    $8, %esp
        movl    header+18, %esi
        call    __CheckExt
        testl   %eax, %eax
        jnz     extract
        pushl   $1
        pushl   %esi
        call    __P_Seek
        addl    $8, %esp
        jmp     next_entry
extract:
        pushl   $0
        call    __Seek
        addl    $4, %esp
        pushl   $0
        call    __Ch_Size
        addl    $4, %esp
copy:
        testl   %esi, %esi
        jz      entry_done
        movl    %esi, %ebx
        cmpl    $32768, %ebx
        jbe     1f
        movl    $32768, %ebx
1:      pushl   %ebx
        pushl   $_Page_C
        call    __P_Read
        addl    $8, %esp
        testl   %eax, %eax
        jz      end_of_archive
        movl    %eax, %ebx
        pushl   %ebx
        pushl   $_Page_C
        call    __Write
        addl    $8, %esp
        subl    %ebx, %esi
        jmp     copy
entry_done:
        xorl    %eax, %eax
        jmp     done
end_of_archive:
        movl    $1, %eax
done:
        popl    %esi
        popl    %ebx
        ret
        .data
header: .space  32
