// Debian's gdb-multiarch against the server and the toy target: the
// protocol as GDB itself speaks it, not as the tests above assume it.
#include <gtest/gtest.h>

#include <future>
#include <vector>
#include <sstream>
#include <string>

#include "fake_target.hpp"
#include "gdb_batch.hpp"
#include "gdb/server.hpp"

namespace gdb {
namespace {

using gdb_test::FakeTarget;
using gdb_test::run_gdb;

bool printed(const std::string& output, const std::string& text) { return output.find(text) != std::string::npos; }

// The value `info registers` shows for `name`, in hex.
std::string register_shown(const std::string& output, const std::string& name) {
    const std::size_t at = output.find("\n" + name + " ");
    if (at == std::string::npos) {
        return "missing";
    }
    std::istringstream line(output.substr(at + 1, output.find('\n', at + 1) - at - 1));
    std::string shown_name, hex;
    line >> shown_name >> hex;
    return hex;
}

TEST(GdbSession, BreaksStepsWatchesAndDetaches) {
    FakeTarget target;
    target.accesses[0x08000130] = {0x20000010, 4, true, 0xCAFE};
    target.accesses[0x08000140] = {0x20000010, 4, false, 0};
    target.registers[static_cast<std::size_t>(Register::BASEPRI)] = 0x40;
    Server server(0);
    auto session = std::async(std::launch::async, [&] { return server.serve(target); });
    const std::string out = run_gdb(server.port(), {
        "info registers",
        "break *0x08000110", "continue", "stepi", "print/x $pc",
        "hbreak *0x08000120", "continue",
        "watch *(int*)0x20000010", "continue", "print/x $pc", "delete",
        "rwatch *(int*)0x20000010", "continue", "print/x $pc", "delete",
        "monitor until 1", "print/x $pc",
        "set var *(int*)0x20000020 = 7", "set var $r5 = 0x55",
        "monitor time",
        "detach"});
    SCOPED_TRACE(out);
    EXPECT_EQ(session.get(), Server::End::Detached);

    // The registers of an M-profile core, the system registers by name.
    for (const char* name : {"r0", "r12", "sp", "lr", "xpsr", "msp", "psp", "primask", "faultmask", "control"}) {
        EXPECT_NE(register_shown(out, name), "missing") << name;
    }
    EXPECT_EQ(register_shown(out, "basepri"), "0x40");
    EXPECT_EQ(register_shown(out, "pc"), "0x8000100");
    EXPECT_TRUE(printed(out, "Breakpoint 1, 0x08000110"));
    EXPECT_TRUE(printed(out, "$1 = 0x8000112\n")) << "one instruction stepped";
    EXPECT_TRUE(printed(out, "Breakpoint 2, 0x08000120"));
    // A watchpoint stops just after the access: the values changed, the pc past the store.
    EXPECT_TRUE(printed(out, "Old value = 0\nNew value = 51966\n"));
    EXPECT_TRUE(printed(out, "$2 = 0x8000132\n"));
    EXPECT_TRUE(printed(out, "Value = 51966\n"));
    EXPECT_TRUE(printed(out, "$3 = 0x8000142\n"));
    // After a monitor command ran the target, GDB sees where it stopped.
    EXPECT_TRUE(printed(out, "stopped: board time 1000 us\n"));
    EXPECT_TRUE(printed(out, "$4 = 0x80008d0\n"));
    EXPECT_TRUE(printed(out, "Inferior 1 (Remote target) detached"));
    EXPECT_EQ(target.ram_word(0x20000020), 7U);
    EXPECT_EQ(target.registers[5], 0x55U);
    EXPECT_TRUE(target.detached);
    EXPECT_TRUE(target.software_breakpoints.empty() && target.hardware_breakpoints.empty() &&
                target.watchpoints.empty())
        << "GDB removes what it set before it leaves";
}

TEST(GdbSession, CtrlCStopsTheTargetAndKillEndsTheSession) {
    FakeTarget target;
    target.endless = true;
    Server server(0);
    auto session = std::async(std::launch::async, [&] { return server.serve(target); });
    const std::string out =
        run_gdb(server.port(), {"continue", "print/x $pc", "kill"}, {}, [&](const std::string&) { return target.running.load(); });
    SCOPED_TRACE(out);
    EXPECT_EQ(session.get(), Server::End::Killed);
    EXPECT_TRUE(printed(out, "received signal SIGINT"));
    EXPECT_GT(target.time_us, 1000U);
    EXPECT_TRUE(target.killed);
}

}  // namespace
}  // namespace gdb
