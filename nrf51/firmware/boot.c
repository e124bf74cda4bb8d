/*
 * Serial bootloader for the nRF51822 (Cortex-M0), resident in the first two
 * flash pages. Talks to the PC loader over UART0 at 115200 8N1 and hands over
 * to the application in the page right after it.
 *
 * The CPU runs with PRIMASK set for the whole time the loader is active. Every
 * wait is a WFI with exactly the one peripheral event it waits for enabled as
 * an interrupt source: a pending (but masked) interrupt ends the WFI, and no
 * handler ever runs. That keeps the core asleep between bytes instead of
 * polling the receiver.
 */
#include <stdint.h>
#include "nrf51.h"

#define LEAD            0xA5
#define END_OF_DATA     0x80
#define RPL_CONNECTED   0xA6
#define RPL_UNSUPPORTED 0xA7
#define RPL_VALUE       0xA8
#define RPL_CONTINUE    0xA9
#define RPL_OK          0xAA
#define RPL_FAIL        0xAB

/* Version 1.0; shown by the PC side as "V1.0". */
#define BOOT_VERSION    0x0100u
/* The PC's target list has no entry for this chip; the chip number's
 * digits make it recognisable in the PC's output and cannot collide with the
 * 1Exxxx signatures of the other targets. */
#define BOOT_SIGNATURE  0x051822u
/* One program block is one flash page: each block answer then covers exactly
 * one erase and one page of word writes (about 34 ms of flash time). */
#define BLOCK_SIZE      FLASH_PAGE
/* Stream addresses are absolute flash addresses starting at 0, so the limit
 * the PC must respect is the end of flash, not the application's size. */
#define AVAILABLE_SIZE  FLASH_SIZE

/* Flash timing from the nRF51 datasheet, waited on TIMER0 so that the PC's
 * block timeouts meet the same delays as on silicon. The simulated NVMC is
 * instantaneous; on silicon the CPU is stalled by the NVMC for this time
 * anyway, so a build for hardware may drop the extra wait with
 * -DSIMULATE_FLASH_TIMES=0. */
#ifndef SIMULATE_FLASH_TIMES
#define SIMULATE_FLASH_TIMES 1
#endif
#define PAGE_ERASE_US   22000u
#define WORD_WRITE_US   46u

/* Milliseconds after reset during which a valid application waits for the PC
 * before it is started anyway; 0 keeps the loader listening for ever. */
#ifndef APP_WAIT_MS
#define APP_WAIT_MS 0
#endif

/* The PC's default wake-up string; the loader answers only this one. */
static const uint8_t init_string[] = { 'T', 'o', 'v', 'u', 0xFF };
#define INIT_LEN ((unsigned)sizeof init_string)

extern uint32_t __app_base[];
extern uint32_t __stack_top[];
extern uint32_t __data_start[], __data_end[], __data_load[];
extern uint32_t __bss_start[], __bss_end[];

#define APP_BASE ((uint32_t)__app_base)

static uint16_t crc;
static uint32_t block[BLOCK_SIZE / 4];
/* First word of the application (its initial stack pointer). It stays
 * erased until a program stream ended well AND the CRC check after it
 * matched: the PC's closing sequence after an abort also ends a stream with
 * A5 80, and only the CRC proves that every byte of the stream arrived. Until
 * then the loader refuses to start the application. */
static uint32_t held_word;
static int commit_pending;

static void crc_update(uint8_t byte)
{
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit)
        crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
}

/* Sleep until *event is set (or, if given, *alt). Pending bits are cleared
 * before the event is looked at, so an event raised between the look and the
 * WFI leaves a pending interrupt behind and the WFI returns at once. */
static void sleep_until(volatile uint32_t *event, volatile uint32_t *alt)
{
    for (;;) {
        NVIC_ICPR = 0xFFFFFFFFu;
        if (*event || (alt && *alt))
            return;
        __asm volatile ("wfi" ::: "memory");
    }
}

static void uart_irq_only(uint32_t source)
{
    UART_INTENCLR = 0xFFFFFFFFu;
    UART_INTENSET = source;
}

#if APP_WAIT_MS
static int wait_expired;   /* set once TIMER1 ran out before the PC came */
#endif

/* Next byte from the PC; every byte received goes into the CRC register. */
static int rx(void)
{
    uart_irq_only(UART_INT_RXDRDY);
#if APP_WAIT_MS
    sleep_until(&UART_RXDRDY, wait_expired ? 0 : &TIMER_COMPARE0(TIMER1_BASE));
    if (!UART_RXDRDY) {
        wait_expired = 1;
        return -1;
    }
#else
    sleep_until(&UART_RXDRDY, 0);
#endif
    UART_RXDRDY = 0;
    uint8_t b = (uint8_t)UART_RXD;
    crc_update(b);
    return b;
}

static void tx(uint8_t b)
{
    UART_TXDRDY = 0;
    UART_TXD = b;
    /* Only TXDRDY may wake us here: a received byte waiting meanwhile would
     * otherwise keep the interrupt line high and hide the TXDRDY edge. */
    uart_irq_only(UART_INT_TXDRDY);
    sleep_until(&UART_TXDRDY, 0);
    UART_TXDRDY = 0;
}

static void delay_us(uint32_t us)
{
    uart_irq_only(0);
    TIMER_STOP(TIMER0_BASE) = 1;
    TIMER_CLEAR(TIMER0_BASE) = 1;
    TIMER_COMPARE0(TIMER0_BASE) = 0;
    TIMER_CC0(TIMER0_BASE) = us;
    TIMER_START(TIMER0_BASE) = 1;
    sleep_until(&TIMER_COMPARE0(TIMER0_BASE), 0);
    TIMER_COMPARE0(TIMER0_BASE) = 0;
}

static void nvmc_wait(uint32_t us)
{
    if (SIMULATE_FLASH_TIMES)
        delay_us(us);
    while (!NVMC_READY)
        ;
}

static void flash_erase(uint32_t addr)
{
    NVMC_CONFIG = NVMC_CONFIG_EEN;
    NVMC_ERASEPAGE = addr;
    nvmc_wait(PAGE_ERASE_US);
    NVMC_CONFIG = NVMC_CONFIG_REN;
}

static void flash_write(uint32_t addr, uint32_t value)
{
    NVMC_CONFIG = NVMC_CONFIG_WEN;
    REG(addr) = value;
    nvmc_wait(WORD_WRITE_US);
    NVMC_CONFIG = NVMC_CONFIG_REN;
}

static void value_answer(uint32_t v)
{
    tx(RPL_VALUE);
    tx(4);
    tx((uint8_t)(v >> 16));
    tx((uint8_t)(v >> 8));
    tx((uint8_t)v);
    tx(RPL_OK);
}

/* One image byte of a stream: 0..255, STREAM_END on A5 80. A bad escape pair
 * still counts as one image byte so that block boundaries stay where the PC
 * expects them; it only marks the stream as failed. */
#define STREAM_END (-1)
static int stream_byte(int *failed)
{
    int b = rx();
    if (b != LEAD)
        return b;
    b = rx();
    if (b == END_OF_DATA)
        return STREAM_END;
    if (b == 0x93 || b == 0x25)
        return b ^ 0x80;
    *failed = 1;
    return 0xFF;
}

/* Write one page-aligned block of len bytes (the rest of block[] is FF).
 * Pages of the loader itself accept only FF, which is what the PC sends for
 * addresses its HEX file leaves empty; anything else there fails the block. */
static int write_block(uint32_t base)
{
    const uint8_t *bytes = (const uint8_t *)block;

    if (base >= FLASH_SIZE)
        return 0;
    if (base < APP_BASE) {
        for (unsigned i = 0; i < BLOCK_SIZE; ++i)
            if (bytes[i] != 0xFF)
                return 0;
        return 1;
    }
    flash_erase(base);
    for (unsigned w = 0; w < BLOCK_SIZE / 4; ++w) {
        uint32_t addr = base + 4 * w;
        if (addr == APP_BASE) {
            held_word = block[w];
            block[w] = 0xFFFFFFFFu;     /* what the flash holds until commit */
        } else if (block[w] != 0xFFFFFFFFu) {
            flash_write(addr, block[w]);
        }
    }
    for (unsigned w = 0; w < BLOCK_SIZE / 4; ++w)
        if (REG(base + 4 * w) != block[w])
            return 0;
    return 1;
}

static void program_stream(void)
{
    uint8_t *bytes = (uint8_t *)block;
    uint32_t addr = 0;
    unsigned fill = 0;
    int failed = 0;

    held_word = 0xFFFFFFFFu;
    commit_pending = 0;
    for (;;) {
        int c = stream_byte(&failed);
        if (c == STREAM_END)
            break;
        bytes[fill++] = (uint8_t)c;
        ++addr;
        if (fill == BLOCK_SIZE) {
            if (!failed && !write_block(addr - BLOCK_SIZE))
                failed = 1;
            tx(failed ? RPL_FAIL : RPL_CONTINUE);
            fill = 0;
        }
    }
    if (fill) {
        while (fill < BLOCK_SIZE)
            bytes[fill++] = 0xFF;
        if (!failed && !write_block(addr & ~(BLOCK_SIZE - 1)))
            failed = 1;
    }
    commit_pending = !failed && held_word != 0xFFFFFFFFu;
    tx(failed ? RPL_FAIL : RPL_OK);
}

/* Flash as it will be once the held start word is committed. */
static uint8_t image_byte(uint32_t addr)
{
    uint32_t off = addr - APP_BASE;
    if (commit_pending && off < 4)
        return (uint8_t)(held_word >> (8 * off));
    return *(volatile uint8_t *)addr;
}

static void verify_stream(void)
{
    uint32_t addr = 0;
    int failed = 0;

    for (;;) {
        int c = stream_byte(&failed);
        if (c == STREAM_END)
            break;
        if (addr >= FLASH_SIZE)
            failed = 1;
        else if (addr < APP_BASE ? c != 0xFF : image_byte(addr) != c)
            failed = 1;
        ++addr;
    }
    tx(failed ? RPL_FAIL : RPL_OK);
}

static int app_valid(void)
{
    uint32_t sp = __app_base[0], pc = __app_base[1];
    return sp > RAM_START && sp <= RAM_END && (sp & 3) == 0 &&
           (pc & 1) && pc > APP_BASE && pc < FLASH_SIZE;
}

/* Leave the peripherals the loader used as reset left them, then enter the
 * application the way the core would after reset: MSP and PC from its vector
 * table, PRIMASK clear. Its interrupts reach it through forward_irq. */
static void __attribute__((noreturn)) start_app(void)
{
    UART_INTENCLR = 0xFFFFFFFFu;
    UART_STOPRX = 1;
    UART_STOPTX = 1;
    UART_ENABLE = 0;
    for (uint32_t t = TIMER0_BASE; t <= TIMER1_BASE; t += 0x1000) {
        TIMER_STOP(t) = 1;
        TIMER_INTENCLR(t) = 0xFFFFFFFFu;
        TIMER_SHORTS(t) = 0;
        TIMER_BITMODE(t) = 0;
        TIMER_CC0(t) = 0;
        TIMER_COMPARE0(t) = 0;
    }
    NVIC_ICER = 0xFFFFFFFFu;
    NVIC_ICPR = 0xFFFFFFFFu;
    __asm volatile (
        "msr msp, %0\n"
        "cpsie i\n"
        "bx %1\n"
        :: "r"(__app_base[0]), "r"(__app_base[1]) : "memory");
    __builtin_unreachable();
}

static void wake_up(void)
{
    uint8_t seen[sizeof init_string] = { 0 };

    for (;;) {
        int b = rx();
#if APP_WAIT_MS
        if (b < 0) {
            if (app_valid())
                start_app();
            continue;       /* nothing to start: keep listening */
        }
#endif
        unsigned i, same = 1;
        for (i = 0; i + 1 < INIT_LEN; ++i)
            seen[i] = seen[i + 1];
        seen[INIT_LEN - 1] = (uint8_t)b;
        for (i = 0; i < INIT_LEN; ++i)
            if (seen[i] != init_string[i])
                same = 0;
        if (same)
            break;
    }
#if APP_WAIT_MS
    wait_expired = 1;       /* a PC is here: no automatic start any more */
    TIMER_STOP(TIMER1_BASE) = 1;
#endif
    tx(RPL_CONNECTED);
}

/* Returns only when the PC asked to start the application and there is no
 * valid one: the loader then waits for the next wake-up. */
static void command_mode(void)
{
    for (;;) {
        if (rx() != LEAD)
            continue;
        switch (rx()) {
        case LEAD:       tx(RPL_OK); break;
        case END_OF_DATA: break;
        case 0x00:       value_answer(BOOT_VERSION); break;
        case 0x01:       value_answer(BLOCK_SIZE); break;
        case 0x02:       value_answer(BOOT_SIGNATURE); break;
        case 0x03:       value_answer(AVAILABLE_SIZE); break;
        case 0x04:       program_stream(); break;
        case 0x05:
            if (app_valid())
                start_app();
            return;
        case 0x06: {
            tx(RPL_CONTINUE);
            rx();
            rx();
            int ok = crc == 0;
            crc = 0;
            if (ok && commit_pending) {
                flash_write(APP_BASE, held_word);
                ok = REG(APP_BASE) == held_word;
            }
            commit_pending = 0;
            tx(ok ? RPL_OK : RPL_FAIL);
            break;
        }
        case 0x07:
            tx(RPL_CONTINUE);
            verify_stream();
            break;
        default:         tx(RPL_UNSUPPORTED); break;
        }
    }
}

static void hw_init(void)
{
    UART_PSELRTS = UART_PIN_NONE;
    UART_PSELCTS = UART_PIN_NONE;
    UART_PSELTXD = UART_PIN_TX;
    UART_PSELRXD = UART_PIN_RX;
    UART_BAUDRATE = UART_BAUD_115200;
    UART_CONFIG = 0;                        /* no flow control, no parity */
    UART_ENABLE = UART_ENABLE_ON;
    UART_RXDRDY = 0;
    UART_TXDRDY = 0;
    UART_STARTRX = 1;
    UART_STARTTX = 1;

    /* 1 MHz, 32 bit, one-shot: CC0 is then simply microseconds. */
    for (uint32_t t = TIMER0_BASE; t <= TIMER1_BASE; t += 0x1000) {
        TIMER_MODE(t) = 0;
        TIMER_BITMODE(t) = 3;
        TIMER_PRESCALER(t) = 4;
        TIMER_SHORTS(t) = TIMER_SHORT_COMPARE0_STOP;
        TIMER_INTENSET(t) = TIMER_INT_COMPARE0;
    }
    NVIC_ISER = (1u << IRQ_UART0) | (1u << IRQ_TIMER0) | (1u << IRQ_TIMER1);

#if APP_WAIT_MS
    TIMER_CC0(TIMER1_BASE) = APP_WAIT_MS * 1000u;
    TIMER_START(TIMER1_BASE) = 1;
#endif
}

int main(void)
{
    hw_init();
    for (;;) {
        wake_up();
        command_mode();
        crc = 0;
    }
}

void __attribute__((noreturn)) reset_handler(void)
{
    __asm volatile ("cpsid i");
    for (uint32_t *s = __data_load, *d = __data_start; d < __data_end; )
        *d++ = *s++;
    for (uint32_t *d = __bss_start; d < __bss_end; )
        *d++ = 0;
    main();
    for (;;)
        ;
}

/* The Cortex-M0 has no VTOR, so the table at 0 stays in charge after the
 * application starts. Every exception but reset is passed on to the entry
 * with the same number in the application's table; the loader itself never
 * takes an interrupt (PRIMASK stays set), so this costs it nothing. Only r0,
 * r1 are touched, and they are already on the exception frame. An entry
 * without the Thumb bit (erased or never written flash) cannot be a handler:
 * reset rather than lock up. */
__attribute__((naked)) void forward_irq(void)
{
    __asm volatile (
        ".syntax unified\n"
        "mrs  r0, ipsr\n"
        "lsls r0, r0, #2\n"
        "ldr  r1, =__app_base\n"
        "ldr  r0, [r1, r0]\n"
        "lsls r1, r0, #31\n"
        "beq  1f\n"
        "bx   r0\n"
        "1:\n"
        "ldr  r0, =0xE000ED0C\n"
        "ldr  r1, =0x05FA0004\n"
        "str  r1, [r0]\n"
        "b    .\n"
        ".ltorg\n");
}

#define FWD (uint32_t)forward_irq
__attribute__((section(".vectors"), used))
static const uint32_t vectors[16 + 32] = {
    (uint32_t)__stack_top, (uint32_t)reset_handler,
    FWD, FWD, FWD, FWD, FWD, FWD, FWD, FWD, FWD, FWD, FWD, FWD, FWD, FWD,
    FWD, FWD, FWD, FWD, FWD, FWD, FWD, FWD, FWD, FWD, FWD, FWD, FWD, FWD, FWD, FWD,
    FWD, FWD, FWD, FWD, FWD, FWD, FWD, FWD, FWD, FWD, FWD, FWD, FWD, FWD, FWD, FWD,
};
