/* Bootloader: the first two 1 KiB pages of flash. The application starts at
 * the page after them; __app_base is what boot.c uses for it, so this is the
 * only place (with app.ld) where the split is written down. If the code grows
 * past 2 KiB the link fails here instead of producing an overlapping image. */

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 0x800
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 16K
}

__app_base   = ORIGIN(FLASH) + LENGTH(FLASH);
__flash_end  = 0x40000;
__stack_top  = ORIGIN(RAM) + LENGTH(RAM);

ENTRY(reset_handler)

SECTIONS
{
    .text :
    {
        KEEP(*(.vectors))
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > FLASH

    .data :
    {
        __data_start = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end = .;
    } > RAM AT > FLASH
    __data_load = LOADADDR(.data);

    /* Its load address stays in RAM: after .data it would be the flash
     * behind the loader, and QEMU fills an ELF segment's memory size with
     * zeros at that address, over the application's first page. */
    .bss (NOLOAD) :
    {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > RAM AT > RAM

    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }
}
