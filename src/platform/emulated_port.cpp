#include "platform/emulated_port.h"
#include "platform/platform.h"

// Stand-in until the emulated target is linked in.
void emulated_port_configure(uint32_t) {
    console_print("\nThe built-in emulated target (/D) is not available in this build\n");
    process_exit(1);
}
bool emulated_port_tx_empty() { return true; }
void emulated_port_write(uint8_t) {}
bool emulated_port_rx_ready() { return false; }
uint8_t emulated_port_read() { return 0; }
void emulated_port_wait_tx() {}
void emulated_port_wait_rx(int64_t) {}
