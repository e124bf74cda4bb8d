// The one place where a port's name becomes an open port.
#pragma once

#include "port/port.h"

// COM n: what FLASHWIRE_COMn names (a device, or an address of a transport
// given by its prefix), else the system's own serial port n.
PortOpen open_port(int com_number);
