/*
 * Serial bootloader for the ATmega328P and the ATmega2560, the target side of
 * flashwire's protocol. It lives in the boot section, polls USART0 (no
 * interrupts, so the vector table never has to move) and writes the flash below
 * itself with SPM.
 *
 * Build-time settings: F_CPU, BAUD, BOOT_START (the byte address the .text
 * section is linked to) and BLOCK_SIZE (the receive buffer, a whole number of
 * flash pages).
 *
 * The protocol is described in docs/protocol.md.
 */
#include <stdint.h>

#include <avr/boot.h>
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <avr/wdt.h>
#include <util/crc16.h>

#ifndef BAUD
#define BAUD 115200UL
#endif
#ifndef BOOT_START
#error "BOOT_START must give the byte address of the boot section"
#endif
#ifndef BLOCK_SIZE
#define BLOCK_SIZE (8 * SPM_PAGESIZE)
#endif
#if BLOCK_SIZE % SPM_PAGESIZE != 0
#error "BLOCK_SIZE must be a whole number of flash pages"
#endif

/* Double speed: at 16 MHz it gives 115200 baud with 2.1 % error, 38400 with 0.2 %. */
#define UBRR_VALUE ((F_CPU + 4UL * BAUD) / (8UL * BAUD) - 1UL)

#define VERSION 0x0100UL
#define SIGNATURE (((uint32_t)SIGNATURE_0 << 16) | ((uint32_t)SIGNATURE_1 << 8) | SIGNATURE_2)
#define AVAILABLE_SIZE ((uint32_t)BOOT_START)

#define LEAD_BYTE 0xA5
#define END_OF_DATA 0x80
#define ESCAPED_LEAD 0x25
#define ESCAPED_XOFF 0x93

#define CMD_GET_VERSION 0x00
#define CMD_GET_BUFFER_SIZE 0x01
#define CMD_GET_SIGNATURE 0x02
#define CMD_GET_AVAILABLE_SIZE 0x03
#define CMD_PROGRAM 0x04
#define CMD_EXIT 0x05
#define CMD_CRC_CHECK 0x06
#define CMD_VERIFY 0x07

#define RPL_CONNECTED 0xA6
#define RPL_VALUE 0xA8
#define RPL_CONTINUE 0xA9
#define RPL_OK 0xAA
#define RPL_FAIL 0xAB

static const char init_string[] = "Tovu";

static uint16_t crc_register;
static uint8_t block[BLOCK_SIZE];

static uint8_t receive_byte(void) {
    while (!(UCSR0A & _BV(RXC0)))
        ;
    uint8_t b = UDR0;
    crc_register = _crc16_update(crc_register, b);
    return b;
}

/* TXC is cleared with each byte, so that it tells when the last one has left. */
static void send_byte(uint8_t b) {
    while (!(UCSR0A & _BV(UDRE0)))
        ;
    UCSR0A = _BV(U2X0) | _BV(TXC0);
    UDR0 = b;
}

static uint8_t read_flash(uint32_t address) {
#if FLASHEND > 0xFFFF
    return pgm_read_byte_far(address);
#else
    return pgm_read_byte((uint16_t)address);
#endif
}

/* Answers with three data bytes for every value, so the length is always 4. */
static void send_value(uint32_t value) {
    send_byte(RPL_VALUE);
    send_byte(4);
    send_byte((uint8_t)(value >> 16));
    send_byte((uint8_t)(value >> 8));
    send_byte((uint8_t)value);
    send_byte(RPL_OK);
}

/* Matching restarts at the first character, which occurs only once in the string. */
static void wait_for_init_string(void) {
    uint8_t matched = 0;
    for (;;) {
        uint8_t b = receive_byte();
        uint8_t expected = init_string[matched] ? (uint8_t)init_string[matched] : 0xFF;
        if (b == expected) {
            if (!init_string[matched]) return;
            ++matched;
        } else {
            matched = b == (uint8_t)init_string[0] ? 1 : 0;
        }
    }
}

enum { DATA_BYTE, DATA_END, DATA_BAD_ESCAPE };

/* Gives one image byte of a program or verify stream, unescaped. */
static uint8_t receive_data(uint8_t* b) {
    *b = receive_byte();
    if (*b != LEAD_BYTE) return DATA_BYTE;
    uint8_t code = receive_byte();
    if (code == END_OF_DATA) return DATA_END;
    if (code != ESCAPED_LEAD && code != ESCAPED_XOFF) return DATA_BAD_ESCAPE;
    *b = (uint8_t)(code + 0x80);
    return DATA_BYTE;
}

static uint8_t page_differs(uint32_t page, const uint8_t* data) {
    for (uint16_t i = 0; i < SPM_PAGESIZE; ++i)
        if (read_flash(page + i) != data[i]) return 1;
    return 0;
}

/* Pages that already hold the data are left alone, which saves the erase and
 * write time when only part of an image has changed. Every written page is read
 * back, so a write that did not take fails the block. */
static uint8_t write_page(uint32_t page, const uint8_t* data) {
    if (!page_differs(page, data)) return 1;
    boot_page_erase(page);
    boot_spm_busy_wait();
    for (uint16_t i = 0; i < SPM_PAGESIZE; i += 2)
        boot_page_fill(page + i, data[i] | (uint16_t)data[i + 1] << 8);
    boot_page_write(page);
    boot_spm_busy_wait();
    boot_rww_enable();
    return !page_differs(page, data);
}

/* The bytes of the last page that the stream did not reach are written erased. */
static uint8_t write_block(uint32_t base, uint16_t length) {
    for (uint16_t i = length; i < BLOCK_SIZE; ++i)
        block[i] = 0xFF;
    for (uint16_t offset = 0; offset < length; offset += SPM_PAGESIZE)
        if (!write_page(base + offset, block + offset)) return 0;
    return 1;
}

/* The host waits for the answer to each full block before it sends more, so the
 * two-byte receive buffer never has to hold data while pages are written. After
 * a failure the rest of the block is still taken in, so that the answer comes
 * where the host waits for it. */
static void program_stream(void) {
    uint32_t base = 0;
    uint16_t length = 0;
    uint8_t ok = 1;
    for (;;) {
        uint8_t b;
        uint8_t kind = receive_data(&b);
        if (kind == DATA_END) break;
        if (kind == DATA_BAD_ESCAPE || base + length >= AVAILABLE_SIZE) ok = 0;
        block[length++] = b;
        if (length == BLOCK_SIZE) {
            if (ok) ok = write_block(base, length);
            if (!ok) {
                send_byte(RPL_FAIL);
                return;
            }
            send_byte(RPL_CONTINUE);
            base += BLOCK_SIZE;
            length = 0;
        }
    }
    if (ok && length > 0) ok = write_block(base, length);
    send_byte(ok ? RPL_OK : RPL_FAIL);
}

static void verify_stream(void) {
    uint32_t address = 0;
    uint8_t match = 1;
    send_byte(RPL_CONTINUE);
    for (;;) {
        uint8_t b;
        uint8_t kind = receive_data(&b);
        if (kind == DATA_END) break;
        if (kind == DATA_BAD_ESCAPE || address >= AVAILABLE_SIZE || read_flash(address) != b)
            match = 0;
        ++address;
    }
    send_byte(match ? RPL_OK : RPL_FAIL);
}

/* The register has taken in the host's own CRC of the same bytes, low byte
 * first, so it is 0 exactly when both sides saw the same bytes. */
static void crc_check(void) {
    send_byte(RPL_CONTINUE);
    receive_byte();
    receive_byte();
    send_byte(crc_register == 0 ? RPL_OK : RPL_FAIL);
    crc_register = 0;
}

static void start_application(void) {
    while (!(UCSR0A & _BV(TXC0)))
        ;
    UCSR0B = 0;
    UCSR0A = 0;
    __asm__ __volatile__("jmp 0");
}

int main(void) {
    MCUSR = 0;
    wdt_disable();

    /* U2X before the rate: the simulator takes the byte time from UBRR writes. */
    UCSR0A = _BV(U2X0) | _BV(TXC0);
    UBRR0 = UBRR_VALUE;
    UCSR0C = _BV(UCSZ01) | _BV(UCSZ00);
    UCSR0B = _BV(RXEN0) | _BV(TXEN0);

    wait_for_init_string();
    send_byte(RPL_CONNECTED);

    for (;;) {
        if (receive_byte() != LEAD_BYTE) continue;
        switch (receive_byte()) {
        case CMD_GET_VERSION:
            send_value(VERSION);
            break;
        case CMD_GET_BUFFER_SIZE:
            send_value(BLOCK_SIZE);
            break;
        case CMD_GET_SIGNATURE:
            send_value(SIGNATURE);
            break;
        case CMD_GET_AVAILABLE_SIZE:
            send_value(AVAILABLE_SIZE);
            break;
        case CMD_PROGRAM:
            program_stream();
            break;
        case CMD_VERIFY:
            verify_stream();
            break;
        case CMD_CRC_CHECK:
            crc_check();
            break;
        case CMD_EXIT:
            start_application();
            break;
        case LEAD_BYTE:
            send_byte(RPL_OK);
            break;
        default:
            break;
        }
    }
}
