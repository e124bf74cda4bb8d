/* The few nRF51 / Cortex-M0 registers the bootloader and the test
 * application touch. */
#ifndef NRF51_H
#define NRF51_H

#include <stdint.h>

/* Volatile so that every access reaches the hardware; the macro is an lvalue and serves both reads
   and writes. */
#define REG(addr) (*(volatile uint32_t *)(addr))

/* UART0 */
#define UART_BASE        0x40002000u
/* Task registers start an action when 1 is written; event registers at 0x1xx are set by hardware
   and cleared by writing 0, as the code does before each wait. */
#define UART_STARTRX     REG(UART_BASE + 0x000)
#define UART_STOPRX      REG(UART_BASE + 0x004)
#define UART_STARTTX     REG(UART_BASE + 0x008)
#define UART_STOPTX      REG(UART_BASE + 0x00C)
#define UART_RXDRDY      REG(UART_BASE + 0x108)
#define UART_TXDRDY      REG(UART_BASE + 0x11C)
#define UART_ERROR       REG(UART_BASE + 0x124)
#define UART_INTEN       REG(UART_BASE + 0x300)
/* Writing 1 bits sets or clears only those enable bits and leaves the others unchanged. */
#define UART_INTENSET    REG(UART_BASE + 0x304)
#define UART_INTENCLR    REG(UART_BASE + 0x308)
#define UART_ERRORSRC    REG(UART_BASE + 0x480)
#define UART_ENABLE      REG(UART_BASE + 0x500)
#define UART_PSELRTS     REG(UART_BASE + 0x508)
#define UART_PSELTXD     REG(UART_BASE + 0x50C)
#define UART_PSELCTS     REG(UART_BASE + 0x510)
#define UART_PSELRXD     REG(UART_BASE + 0x514)
#define UART_RXD         REG(UART_BASE + 0x518)
#define UART_TXD         REG(UART_BASE + 0x51C)
#define UART_BAUDRATE    REG(UART_BASE + 0x524)
#define UART_CONFIG      REG(UART_BASE + 0x56C)
#define UART_INT_RXDRDY  (1u << 2)
#define UART_INT_TXDRDY  (1u << 7)
#define UART_ENABLE_ON   4u
#define UART_BAUD_115200 0x01D7E000u
#define UART_PIN_TX      24u          /* wired to the board's USB serial bridge */
#define UART_PIN_RX      25u
/* All ones leaves a function's pin unconnected, here RTS and CTS. */
#define UART_PIN_NONE    0xFFFFFFFFu

/* TIMER0 / TIMER1 */
#define TIMER0_BASE      0x40008000u
/* TIMER1 lies 0x1000 above TIMER0, which the loader's loops rely on when stepping over both
   timers. */
#define TIMER1_BASE      0x40009000u
#define TIMER_START(b)    REG((b) + 0x000)
#define TIMER_STOP(b)     REG((b) + 0x004)
#define TIMER_CLEAR(b)    REG((b) + 0x00C)
#define TIMER_COMPARE0(b) REG((b) + 0x140)
#define TIMER_SHORTS(b)   REG((b) + 0x200)
#define TIMER_INTENSET(b) REG((b) + 0x304)
#define TIMER_INTENCLR(b) REG((b) + 0x308)
#define TIMER_MODE(b)     REG((b) + 0x504)
#define TIMER_BITMODE(b)  REG((b) + 0x508)
#define TIMER_PRESCALER(b) REG((b) + 0x510)
#define TIMER_CC0(b)      REG((b) + 0x540)
/* CLEAR restarts the count at 0 for periodic ticks; STOP gives a one-shot. */
#define TIMER_SHORT_COMPARE0_CLEAR (1u << 0)
#define TIMER_SHORT_COMPARE0_STOP  (1u << 8)
#define TIMER_INT_COMPARE0         (1u << 16)

/* NVMC */
#define NVMC_BASE        0x4001E000u
#define NVMC_READY       REG(NVMC_BASE + 0x400)
#define NVMC_CONFIG      REG(NVMC_BASE + 0x504)
#define NVMC_ERASEPAGE   REG(NVMC_BASE + 0x508)
/* The code returns to REN after each erase or write. */
#define NVMC_CONFIG_REN  0u
#define NVMC_CONFIG_WEN  1u
#define NVMC_CONFIG_EEN  2u

/* Interrupt numbers */
#define IRQ_UART0        2u
/* These are bit positions in NVIC_ISER/ICER/ICPR and offsets after the 16 core entries of a vector
   table. */
#define IRQ_TIMER0       8u
#define IRQ_TIMER1       9u

/* Cortex-M0 system control */
#define NVIC_ISER        REG(0xE000E100u)
#define NVIC_ICER        REG(0xE000E180u)
#define NVIC_ICPR        REG(0xE000E280u)
#define SCB_AIRCR        REG(0xE000ED0Cu)

/* RAM_END is one past the last RAM byte; app_valid accepts it as an initial stack pointer, since a
   push first moves below it. */
#define FLASH_PAGE       1024u
#define FLASH_SIZE       0x40000u
#define RAM_START        0x20000000u
#define RAM_END          0x20004000u

#endif
