/* The Pretendard faces, linked in as read-only data. */
        .section .rodata
        .balign 16
        .global vantreska_pretendard_regular
        .global vantreska_pretendard_regular_end
vantreska_pretendard_regular:
        .incbin FONT_REGULAR
vantreska_pretendard_regular_end:
        .balign 16
        .global vantreska_pretendard_semibold
        .global vantreska_pretendard_semibold_end
vantreska_pretendard_semibold:
        .incbin FONT_SEMIBOLD
vantreska_pretendard_semibold_end:
        .section .note.GNU-stack,"",@progbits
