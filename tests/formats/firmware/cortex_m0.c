/* A small Cortex-M0 program for the image format tests: a vector table and
 * code in flash, initialised data that the start-up code copies to RAM, and
 * zero-filled RAM. */
#include <stdint.h>

extern uint32_t _data_load[], _data_start[], _data_end[], _bss_start[], _bss_end[], _stack_top[];

static const char greeting[] = "flashwire image formats";
uint32_t ticks = 0x12345678u;
uint8_t pattern[32] = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 0x13, 0xA5, 0x13, 0xA5};
uint32_t counts[64];

void reset_handler(void);

__attribute__((section(".vectors"), used)) const void* const vectors[] = {
    _stack_top,
    reset_handler,
};

void reset_handler(void)
{
    for (uint32_t *from = _data_load, *to = _data_start; to < _data_end;)
        *to++ = *from++;
    for (uint32_t* to = _bss_start; to < _bss_end;)
        *to++ = 0;
    for (;;) {
        ticks += (uint8_t)greeting[ticks & 15] + pattern[ticks & 31];
        ++counts[ticks & 63];
    }
}
