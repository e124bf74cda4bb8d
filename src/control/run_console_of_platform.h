// The console of the process, as the exchanges reach it.
#pragma once

#include "protocol/run_console.h"

class PlatformConsole final : public RunConsole {
  public:
    void show(const std::string& text) override;
    bool key_pressed() override;
    void read_key() override;
    bool input_ended() override;
};
