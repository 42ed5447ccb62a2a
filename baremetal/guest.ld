/* The guest image: loaded at 1 MiB by the multiboot loader, the multiboot
   header first. Static constructors are not allowed, as in the kernel
   libraries: nothing runs before GuestMain. */
ENTRY(_start)

PHDRS
{
    text PT_LOAD FLAGS(5);
    rodata PT_LOAD FLAGS(4);
    data PT_LOAD FLAGS(6);
}

SECTIONS
{
    . = 1M;
    .text : {
        KEEP(*(.multiboot))
        *(.text .text.*)
    } :text
    .rodata : ALIGN(4096) {
        *(.rodata .rodata.*)
    } :rodata
    .data : ALIGN(4096) {
        *(.data .data.*)
    } :data
    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) } :data
    .bss : ALIGN(4096) {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(16);
        __bss_end = .;
    }
    /DISCARD/ : {
        *(.eh_frame .eh_frame_hdr .comment .note .note.*)
    }
}

ASSERT(SIZEOF(.init_array) == 0, "the guest must not have static constructors")
