# Linker cases: every relocation kind, a common block, a section without raw
# data, a cure function and an export that the host looks up.
        .text
        .globl  _decode, _cure, _rel_site
_decode:
        movl    $1, %eax
        ret
_cure:
        movl    $2, %eax
        ret
_rel_site:
        call    _Header
        .data
        .globl  _dir32_site, _dir32nb_site
_dir32_site:
        .long   _Page_A + 8
_dir32nb_site:
        .rva    _Page_B
        .comm   _shared_block, 64
        .globl  _use_common
_use_common:
        .long   _shared_block
        .bss
        .globl  _bss_area
_bss_area:
        .space  16
