/* The sample firmware: blinks an LED on port B, bit 5, once a second. */
#include <avr/io.h>
#include <util/delay.h>

#define LED_BIT PB5

int main(void)
{
    DDRB |= _BV(LED_BIT);
    for (;;) {
        PORTB ^= _BV(LED_BIT);
        _delay_ms(500);
    }
}
