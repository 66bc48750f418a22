// The packets GDB sends to debug a Cortex-M3, answered against a Target.
// A packet it cannot parse gets an error reply; one it does not know gets
// the empty reply, which tells GDB the packet is not supported.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gdb/target.hpp"

namespace gdb {

struct Answer {
    std::vector<std::string> console;  // 'O' packets, sent before the reply
    std::optional<std::string> reply;  // nothing at all after `k`
    enum class End : std::uint8_t { None, Detached, Killed } end = End::None;
};

class Protocol {
public:
    explicit Protocol(Target& target) : target_(target) {}

    // `interrupted` is asked while a packet has the target running.
    Answer answer(std::string_view packet, const InterruptCheck& interrupted);

    // The reply `?` gives, and `c` or `s` once the target stops.
    static std::string stop_reply(const Stop& stop);
    // Text for GDB's console, as 'O' packets.
    static std::vector<std::string> console_packets(std::string_view text);

private:
    Target& target_;
    Stop last_stop_{};  // the target is halted at reset when a client comes
    bool exited_ = false;
    // GDB for ARM takes a watchpoint stop to come before the access and steps
    // over it; the core stops after the access, so that step has been run.
    bool access_stepped_ = false;

    std::string read_registers();
    std::string write_registers(std::string_view hex);
    std::string read_register(std::string_view args);
    std::string write_register(std::string_view args);
    std::string read_memory(std::string_view args);
    std::string write_memory_hex(std::string_view args);
    std::string write_memory_binary(std::string_view args);
    std::string point(bool insert, std::string_view args);
    std::string run(bool step, std::string_view resume_address, const InterruptCheck& interrupted);
    std::string v_cont(std::string_view actions, const InterruptCheck& interrupted);
    std::string query(std::string_view packet);
    std::string read_features(std::string_view annex_and_range);
    Answer monitor(std::string_view hex_command, const InterruptCheck& interrupted);
    std::string stopped(const Stop& stop);
};

}  // namespace gdb
