    .section .rodata
    .balign 16
    .global mirtal_frontend_0_begin
    .global mirtal_frontend_0_end
mirtal_frontend_0_begin:
    .incbin "/work/wt/api/frontend/index.html"
mirtal_frontend_0_end:
    .byte 0
    .section .note.GNU-stack,"",@progbits
