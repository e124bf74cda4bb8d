// What the exchanges show as they go (the announcement and its spinner, the
// device information, the progress line) and the key that ends the wait for
// the bootloader: the console, as control/ hands it down, so that protocol/
// itself includes no console.
#pragma once

#include <string>

class RunConsole {
  public:
    virtual ~RunConsole() = default;
    virtual void show(const std::string& text) = 0;
    virtual bool key_pressed() = 0;
    virtual void read_key() = 0;
    // Standard input has ended: no key can ever end a wait.
    virtual bool input_ended() = 0;
};

// Shows the text of a printf format and its arguments.
void show(RunConsole& console, const char* format, ...) __attribute__((format(printf, 2, 3)));
