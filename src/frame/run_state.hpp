#pragma once
// The run-wide values: alive from the first step of the run to its end.

#include <cstdint>
#include <memory>
#include <string>

#include "console/console_device.hpp"
#include "console/screen.hpp"
#include "text/slots.hpp"
#include "text/text.hpp"

namespace quendril {

class ChannelRegistry;

enum class TrapState { NotInForce, InForce, Handling, Ended };

struct RunState {
    ConsoleState console;
    std::unique_ptr<ConsoleDevice> device;  // shows the console; null in model-only tests
    ChannelRegistry* channels = nullptr;
    SlotTable slots;

    std::int16_t error_flag = 0;
    TrapState trap = TrapState::NotInForce;

    Text version_text;
    Text message_text;
    Text contact_address;
    Text callers_name;
    Text netcalls_name;
    std::string command_line;  // the raw command tail: the process's arguments joined by blanks

    bool input_is_terminal = false;
    bool output_is_terminal = false;
    int report_fd = 1;  // where the fatal report goes: standard output
};

}  // namespace quendril
