// The protocol against a toy target: what GDB asks, what it gets back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fake_target.hpp"
#include "gdb/packet.hpp"
#include "gdb/protocol.hpp"
#include "gdb/target_description.hpp"

namespace gdb {
namespace {

using gdb_test::FakeTarget;

class GdbProtocol : public ::testing::Test {
protected:
    FakeTarget target;
    Protocol protocol{target};
    bool interrupt = false;

    std::string ask(std::string_view packet) {
        const Answer a = protocol.answer(packet, [this] { return interrupt; });
        return a.reply.value_or("<none>");
    }
};

TEST_F(GdbProtocol, AnnouncesWhatItSupportsAndDescribesAnMProfileCore) {
    const std::string supported = ask("qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=i386");
    EXPECT_NE(supported.find("PacketSize=1000"), std::string::npos);
    EXPECT_NE(supported.find("qXfer:features:read+"), std::string::npos);
    EXPECT_EQ(ask("vCont?"), "vCont;c;C;s;S");

    // Read in pieces, as GDB does, the description comes back whole.
    std::string xml;
    for (std::size_t offset = 0;;) {
        char range[32];
        std::snprintf(range, sizeof range, "%zx,100", offset);
        const std::string part = ask(std::string("qXfer:features:read:target.xml:") + range);
        ASSERT_FALSE(part.empty());
        const auto data = unescape_binary(std::string_view(part).substr(1));
        ASSERT_TRUE(data);
        xml += *data;
        offset += data->size();
        if (part[0] == 'l') {
            break;
        }
        ASSERT_EQ(part[0], 'm');
    }
    EXPECT_EQ(xml, target_description_xml());
    EXPECT_NE(xml.find("org.gnu.gdb.arm.m-profile"), std::string::npos);
    for (const std::string_view name : REGISTER_NAMES) {
        EXPECT_NE(xml.find("name=\"" + std::string(name) + "\""), std::string::npos) << name;
    }
    EXPECT_EQ(ask("qXfer:features:read:other.xml:0,100"), "E02");
}

TEST_F(GdbProtocol, ReadsAndWritesRegisters) {
    const std::string all = ask("g");
    ASSERT_EQ(all.size(), REGISTER_COUNT * 8);
    EXPECT_EQ(all.substr(15 * 8, 8), "00010008") << "pc at reset, little-endian";
    EXPECT_EQ(ask("pf"), "00010008");

    EXPECT_EQ(ask("P0=78563412"), "OK");
    EXPECT_EQ(target.registers[0], 0x12345678U);
    EXPECT_EQ(ask("P13=01000000"), "OK") << "primask is number 0x13";
    EXPECT_EQ(target.registers[static_cast<std::size_t>(Register::PRIMASK)], 1U);

    std::string changed = all;
    changed.replace(1 * 8, 8, "efbeadde");
    EXPECT_EQ(ask("G" + changed), "OK");
    EXPECT_EQ(target.registers[1], 0xDEADBEEFU);
}

TEST_F(GdbProtocol, ReadsAndWritesMemoryInHexAndBinary) {
    EXPECT_EQ(ask("M20000010,4:01020304"), "OK");
    EXPECT_EQ(ask("m20000010,4"), "01020304");
    EXPECT_EQ(ask("X20000000,0:"), "OK") << "GDB's probe for binary writes";
    const std::string binary = {'#', '}', '\0', '*'};
    EXPECT_EQ(ask("X20000020,4:" + escape_binary(binary)), "OK");
    EXPECT_EQ(ask("m20000020,4"), "237d002a");
    // A long read is cut to what fits a packet; GDB asks again for the rest.
    EXPECT_EQ(ask("m20000000,4000").size(), MAX_PAYLOAD);
}

TEST_F(GdbProtocol, AnswersMalformedPacketsWithAnErrorAndGoesOn) {
    struct Case {
        const char* packet;
        const char* reply;
    };
    const Case cases[] = {
        {"m", "E01"},
        {"m20000000", "E01"},
        {"m20000000,", "E01"},
        {"mzz,4", "E01"},
        {"m20000000,0", "E01"},
        {"mfffffffe,4", "E01"},        // past the end of the address space
        {"m100000000,4", "E01"},       // beyond 32 bits
        {"m40000000,4", "E02"},        // nothing there
        {"M20000000,4:0102", "E01"},   // fewer bytes than said
        {"M20000000,2:01zz", "E01"},
        {"X20000000,2:a", "E01"},
        {"X20000000,1:}", "E01"},      // ends inside an escape
        {"M08000000,1:00", "E02"},     // flash does not take stores
        {"p", "E01"},
        {"p17", "E01"},                // past the last register
        {"P0=1234", "E01"},
        {"P0", "E01"},
        {"G00", "E01"},
        {"Z0,8000100", "E01"},
        {"Z0,,2", "E01"},
        {"Z00,8000100,2", "E01"},
        {"Z9,8000100,2", ""},          // no such kind of point: not supported
        {"z2,20000000,4", "E02"},      // never set
        {"cxyz", "E01"},
        {"vCont;x", "E01"},
        {"qRcmd,7", "E01"},
        {"qXfer:features:read:target.xml:zz", "E01"},
        {"", ""},
        {"!", ""},
        {"vMustReplyEmpty", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ask(c.packet), c.reply) << c.packet;
    }
    EXPECT_EQ(ask("m20000000,4"), "00000000") << "the session goes on";
}

TEST_F(GdbProtocol, StopsAtBreakpointsAndSteps) {
    EXPECT_EQ(ask("?"), "S05") << "halted at reset";
    EXPECT_EQ(ask("Z0,8000110,2"), "OK");
    EXPECT_EQ(ask("c"), "S05");
    EXPECT_EQ(target.pc(), 0x08000110U);
    EXPECT_EQ(ask("vCont;s:1"), "S05");
    EXPECT_EQ(target.pc(), 0x08000112U);
    EXPECT_EQ(ask("z0,8000110,2"), "OK");
    EXPECT_EQ(ask("Z1,8000120,2"), "OK");
    EXPECT_EQ(ask("vCont;c"), "S05");
    EXPECT_EQ(target.pc(), 0x08000120U);
    EXPECT_EQ(ask("c8000200"), "W00") << "resumed at 0x08000200, ran to the end";
    EXPECT_EQ(ask("c"), "E03") << "nothing left to run";
}

TEST_F(GdbProtocol, ReportsWhichWatchpointFiredAndWhere) {
    target.accesses[0x08000104] = {0x20000010, 4, true, 0xCAFE};
    target.accesses[0x08000108] = {0x20000010, 4, false, 0};
    target.accesses[0x0800010C] = {0x20000012, 1, true, 0x55};
    EXPECT_EQ(ask("Z2,20000010,4"), "OK");
    EXPECT_EQ(ask("c"), "T05watch:20000010;");
    EXPECT_EQ(target.ram_word(0x20000010), 0xCAFEU) << "the store is done when the core stops";
    EXPECT_EQ(target.pc(), 0x08000106U);
    // GDB steps over what it takes for an access still to come: that step is done.
    EXPECT_EQ(ask("s"), "S05");
    EXPECT_EQ(target.pc(), 0x08000106U);
    EXPECT_EQ(ask("s"), "S05");
    EXPECT_EQ(target.pc(), 0x08000108U) << "only the first step after the stop";
    EXPECT_EQ(ask("z2,20000010,4"), "OK");
    EXPECT_EQ(ask("Z3,20000010,4"), "OK");
    EXPECT_EQ(ask("c"), "T05rwatch:20000010;");
    EXPECT_EQ(target.pc(), 0x0800010AU);
    EXPECT_EQ(ask("z3,20000010,4"), "OK");
    EXPECT_EQ(ask("Z4,20000010,4"), "OK");
    EXPECT_EQ(ask("c"), "T05awatch:20000012;");
    EXPECT_EQ(target.pc(), 0x0800010EU);
}

TEST_F(GdbProtocol, PassesOnTheTargetsLimits) {
    for (std::size_t i = 0; i < FakeTarget::HARDWARE_BREAKPOINTS; ++i) {
        EXPECT_EQ(ask("Z1,80001" + std::to_string(i) + "0,2"), "OK");
    }
    EXPECT_EQ(ask("Z1,8000200,2"), "E02") << "no comparator left";
}

TEST_F(GdbProtocol, StopsWhenInterrupted) {
    target.endless = true;
    interrupt = true;
    EXPECT_EQ(ask("c"), "S02");
    EXPECT_EQ(ask("?"), "S02");
}

TEST_F(GdbProtocol, DispatchesMonitorCommandsToTheTarget) {
    const auto monitor = [this](std::string_view command) {
        const Answer a = protocol.answer("qRcmd," + to_hex(command), [] { return false; });
        EXPECT_EQ(a.reply, "OK") << command;
        std::string text;
        for (const std::string& packet : a.console) {
            EXPECT_EQ(packet[0], 'O');
            const auto bytes = from_hex(std::string_view(packet).substr(1));
            EXPECT_TRUE(bytes);
            text.append(bytes->begin(), bytes->end());
        }
        return text;
    };
    EXPECT_EQ(monitor("time"), "board time 0 us\n");
    EXPECT_EQ(monitor("until 1"), "stopped: board time 1000 us\n");
    EXPECT_EQ(ask("?"), "S05");
    EXPECT_EQ(monitor("cue 0"), "stopped: board time 1001 us\n") << "a time already passed stops at once";
    EXPECT_EQ(monitor("cue 30"), "cue: no cue 30 ahead in the show\n");
    EXPECT_EQ(monitor("  reg   TIM2 "), "TIM2 CNT 0x0000002a\n");
    EXPECT_EQ(monitor("reg TIM9"), "reg: no peripheral named TIM9\n");
    EXPECT_EQ(monitor("reset"), "reset: halted before the first instruction\n");
    EXPECT_EQ(target.resets, 1);
    EXPECT_EQ(target.pc(), FakeTarget::RESET_PC);
    EXPECT_EQ(monitor("until 99999999999999999999"), "until: MS is a whole number of milliseconds on the show clock\n");
    EXPECT_EQ(monitor("until -5"), "until: MS is a whole number of milliseconds on the show clock\n");
    EXPECT_TRUE(monitor("cue").starts_with("unknown monitor command: cue\n"));
    EXPECT_TRUE(monitor("bogus").starts_with("unknown monitor command: bogus\n"));
    EXPECT_NE(monitor("help").find("until MS"), std::string::npos);
    EXPECT_EQ(target.time_us, 0U) << "no command above ran the target after the reset";
}

TEST_F(GdbProtocol, EndsTheSessionOnKillOrDetach) {
    Answer a = protocol.answer("D;1", [] { return false; });
    EXPECT_EQ(a.reply, "OK");
    EXPECT_EQ(a.end, Answer::End::Detached);
    EXPECT_TRUE(target.detached);
    a = protocol.answer("k", [] { return false; });
    EXPECT_EQ(a.reply, std::nullopt);
    EXPECT_EQ(a.end, Answer::End::Killed);
    EXPECT_TRUE(target.killed);
}

TEST_F(GdbProtocol, SplitsLongMonitorOutputIntoPackets) {
    struct Chatty : FakeTarget {
        std::optional<std::string> describe_peripheral(std::string_view) override { return std::string(5000, 'x'); }
    } chatty;
    Protocol p(chatty);
    const Answer a = p.answer("qRcmd," + to_hex(std::string_view("reg DMA1")), [] { return false; });
    std::size_t total = 0;
    for (const std::string& packet : a.console) {
        EXPECT_LE(packet.size(), MAX_PAYLOAD);
        total += (packet.size() - 1) / 2;
    }
    EXPECT_EQ(total, 5000U);
}

}  // namespace
}  // namespace gdb
