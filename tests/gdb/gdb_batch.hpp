// gdb-multiarch in batch mode, as the tests drive it against a GDB server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace gdb_test {

// Runs gdb-multiarch in batch mode on `program` (none if empty) with the
// session script, connected to 127.0.0.1:`port`, then `commands`; returns
// what it printed. With `interrupt_when`, sends it SIGINT once that holds of
// what it has printed so far, as Ctrl-C at its terminal would. A session
// still running after `time_limit` is killed, and says so at the end of
// what it printed.
std::string run_gdb(std::uint16_t port, const std::vector<std::string>& commands, const std::string& program = {},
                    const std::function<bool(const std::string& printed)>& interrupt_when = {},
                    std::chrono::seconds time_limit = std::chrono::seconds(120));

}  // namespace gdb_test
