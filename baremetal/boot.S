// Entry from a multiboot (version 1) loader: 32-bit protected mode, paging
// off, interrupts off. The guest loads its own flat segments, clears .bss,
// turns on the floating-point units, takes its stack and calls GuestMain. Interrupt and exception vectors 0 to
// 47 enter through stubs that build one frame layout for GuestInterrupt.

        .set MULTIBOOT_MAGIC, 0x1BADB002
        .set MULTIBOOT_FLAGS, 0
        .set CODE_SELECTOR, 0x08
        .set DATA_SELECTOR, 0x10

        .section .multiboot, "a"
        .align 4
        .long MULTIBOOT_MAGIC
        .long MULTIBOOT_FLAGS
        .long -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

        .section .data
        .align 8
gdt:
        .quad 0
        .quad 0x00CF9A000000FFFF        // code: base 0, limit 4 GiB, ring 0
        .quad 0x00CF92000000FFFF        // data: base 0, limit 4 GiB, ring 0
gdt_end:
gdt_descriptor:
        .word gdt_end - gdt - 1
        .long gdt

        .section .bss
        .align 16
stack_bottom:
        .skip 128 * 1024
stack_top:

        .section .text
        .global _start
_start:
        cli
        mov %eax, %esi                  // the loader's magic and information
        mov %ebx, %ebp
        lgdt gdt_descriptor
        ljmp $CODE_SELECTOR, $1f
1:      mov $DATA_SELECTOR, %ax
        mov %ax, %ds
        mov %ax, %es
        mov %ax, %fs
        mov %ax, %gs
        mov %ax, %ss
        mov $__bss_start, %edi
        mov $__bss_end, %ecx
        sub %edi, %ecx
        xor %eax, %eax
        cld
        rep stosb
        // The x87 and SSE units on, for driver code that computes in floating
        // point: no emulation, native errors, FXSAVE and SSE exceptions
        // enabled.
        mov %cr0, %eax
        and $~0x4, %eax
        or $0x22, %eax
        mov %eax, %cr0
        mov %cr4, %eax
        or $0x600, %eax
        mov %eax, %cr4
        fninit
        // The stack is 16-byte aligned at the call, as compiled code assumes.
        mov $stack_top, %esp
        sub $8, %esp
        push %ebp
        push %esi
        call GuestMain
2:      cli
        hlt
        jmp 2b

// Vectors without an error code push a zero in its place.
        .macro STUB vector, has_error
        .align 16
stub_\vector:
        .if \has_error == 0
        push $0
        .endif
        push $\vector
        jmp common_stub
        .endm

common_stub:
        pusha
        cld
        push %esp                       // the frame
        call GuestInterrupt
        add $4, %esp
        popa
        add $8, %esp                    // vector and error code
        iret

        STUB 0, 0
        STUB 1, 0
        STUB 2, 0
        STUB 3, 0
        STUB 4, 0
        STUB 5, 0
        STUB 6, 0
        STUB 7, 0
        STUB 8, 1
        STUB 9, 0
        STUB 10, 1
        STUB 11, 1
        STUB 12, 1
        STUB 13, 1
        STUB 14, 1
        STUB 15, 0
        STUB 16, 0
        STUB 17, 1
        STUB 18, 0
        STUB 19, 0
        STUB 20, 0
        STUB 21, 1
        STUB 22, 0
        STUB 23, 0
        STUB 24, 0
        STUB 25, 0
        STUB 26, 0
        STUB 27, 0
        STUB 28, 0
        STUB 29, 0
        STUB 30, 0
        STUB 31, 0
        STUB 32, 0
        STUB 33, 0
        STUB 34, 0
        STUB 35, 0
        STUB 36, 0
        STUB 37, 0
        STUB 38, 0
        STUB 39, 0
        STUB 40, 0
        STUB 41, 0
        STUB 42, 0
        STUB 43, 0
        STUB 44, 0
        STUB 45, 0
        STUB 46, 0
        STUB 47, 0

        .section .rodata
        .align 4
        .global guest_vector_stubs
guest_vector_stubs:
        .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47
        .long stub_\n
        .endr

        .section .note.GNU-stack, "", @progbits
