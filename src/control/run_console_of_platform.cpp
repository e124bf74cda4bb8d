/*
 * Passes each RunConsole call to the platform console; show prints through "%s", so percent signs
 * appear as written.
 */
#include "control/run_console_of_platform.h"

#include "platform/console.h"

void PlatformConsole::show(const std::string& text) {
    console_print("%s", text.c_str());
}

bool PlatformConsole::key_pressed() {
    return console_key_pressed();
}

void PlatformConsole::read_key() {
    console_read_key();
}

bool PlatformConsole::input_ended() {
    return console_input_ended();
}
