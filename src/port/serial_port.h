// The operating system's serial ports.
#pragma once

#include "port/port.h"

#include <string>

// COM n (1 to 4): the device named (FLASHWIRE_COMn's text), or the system's
// own port n when the name is empty. Opened for this program alone, its
// settings saved for close().
PortOpen open_serial_port(int com_number, const std::string& device);
