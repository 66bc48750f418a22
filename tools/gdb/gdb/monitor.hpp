// The `monitor` commands (qRcmd): the board's time, runs to a show time or
// a cue, a peripheral's registers, reset.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gdb/target.hpp"

namespace gdb {

struct MonitorResult {
    std::string output;       // for the client's console, each line ending in '\n'
    std::optional<Stop> stop;  // when the command ran the target or reset it
};

MonitorResult run_monitor(Target& target, std::string_view command, const InterruptCheck& interrupted);

}  // namespace gdb
