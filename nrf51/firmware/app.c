/*
 * Minimal application used to prove the bootloader's hand-over: it says it
 * started, then keeps printing from a TIMER0 interrupt handler. The ticks can
 * only appear if interrupts reach this image's vector table through the
 * loader's forwarding table at address 0.
 */
#include <stdint.h>
#include "nrf51.h"

extern uint32_t __stack_top[];
extern uint32_t __data_start[], __data_end[], __data_load[];
extern uint32_t __bss_start[], __bss_end[];

/* Volatile because timer0_irq increments it while main's loop reads it; main never writes it and
   only copies it into shown. */
static volatile uint32_t ticks;

static void putc_uart(char c)
{
    /* Clearing TXDRDY before loading TXD makes the wait below end on this byte's completion, not
       on a flag left over from the previous byte; it spins rather than sleeping. */
    UART_TXDRDY = 0;
    UART_TXD = (uint8_t)c;
    while (!UART_TXDRDY)
        ;
}

static void puts_uart(const char *s)
{
    while (*s)
        putc_uart(*s++);
}

static void put_dec(uint32_t v)
{
    /* Eleven bytes hold the ten digits of the largest uint32_t plus the terminator; digits are
       stored backwards from buf[9]. */
    char buf[11];
    int i = 10;
    buf[i] = 0;
    /* The do-while emits at least one digit, so 0 prints as "0"; 125 stores '5', '2', '1' into
       buf[9], buf[8], buf[7] and prints from buf[7]. */
    do {
        buf[--i] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    puts_uart(&buf[i]);
}

void timer0_irq(void)
{
    /* Clearing the event is needed: while COMPARE0 stays set, the interrupt stays pending and the
       handler is entered again at once. */
    TIMER_COMPARE0(TIMER0_BASE) = 0;
    ++ticks;
}

static void default_handler(void)
{
    puts_uart("APP: unexpected exception\r\n");
    for (;;)
        ;
}

int main(void)
{
    UART_PSELRTS = UART_PIN_NONE;
    UART_PSELCTS = UART_PIN_NONE;
    UART_PSELTXD = UART_PIN_TX;
    UART_PSELRXD = UART_PIN_RX;
    UART_BAUDRATE = UART_BAUD_115200;
    UART_ENABLE = UART_ENABLE_ON;
    UART_STARTTX = 1;

    puts_uart("APP: started\r\n");

    /* 500 ms period: 1 MHz, compare-and-clear on CC0. */
    TIMER_MODE(TIMER0_BASE) = 0;
    /* A 32-bit counter is needed because 500000 is larger than a 16-bit counter could reach. */
    TIMER_BITMODE(TIMER0_BASE) = 3;
    TIMER_PRESCALER(TIMER0_BASE) = 4;
    TIMER_CC0(TIMER0_BASE) = 500000;
    TIMER_SHORTS(TIMER0_BASE) = TIMER_SHORT_COMPARE0_CLEAR;
    TIMER_INTENSET(TIMER0_BASE) = TIMER_INT_COMPARE0;
    /* INTENSET alone does not reach the core; the NVIC must also enable this line. */
    NVIC_ISER = 1u << IRQ_TIMER0;
    TIMER_START(TIMER0_BASE) = 1;

    uint32_t shown = 0;
    for (;;) {
        /* If several ticks pass between prints, only the latest count is shown. */
        __asm volatile ("wfi");
        if (ticks != shown) {
            shown = ticks;
            puts_uart("APP: tick ");
            put_dec(shown);
            puts_uart("\r\n");
        }
    }
}

/* Entered through the reset entry of vectors; initialised data and bss must be set up here because
   nothing else prepares RAM before main. */
void __attribute__((noreturn)) app_reset(void)
{
    for (uint32_t *s = __data_load, *d = __data_start; d < __data_end; )
        *d++ = *s++;
    for (uint32_t *d = __bss_start; d < __bss_end; )
        *d++ = 0;
    main();
    for (;;)
        ;
}

#define DEF (uint32_t)default_handler
/* Entry 16 + IRQ_TIMER0 = 24 holds timer0_irq; "used" keeps the table although no code references
   it. */
__attribute__((section(".vectors"), used))
static const uint32_t vectors[16 + 32] = {
    (uint32_t)__stack_top, (uint32_t)app_reset,
    DEF, DEF, DEF, DEF, DEF, DEF, DEF, DEF, DEF, DEF, DEF, DEF, DEF, DEF,
    /* IRQ 0..31 */
    DEF, DEF, DEF, DEF, DEF, DEF, DEF, DEF, (uint32_t)timer0_irq, DEF, DEF, DEF, DEF, DEF, DEF, DEF,
    DEF, DEF, DEF, DEF, DEF, DEF, DEF, DEF, DEF, DEF, DEF, DEF, DEF, DEF, DEF, DEF,
};
