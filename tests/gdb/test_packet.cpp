// The framing: what the decoder makes of well-formed and broken input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gdb/packet.hpp"

namespace gdb {
namespace {

using Kind = Incoming::Kind;

std::vector<Incoming> decode(std::string_view bytes) {
    PacketDecoder decoder;
    std::vector<Incoming> units;
    decoder.feed(bytes, units);
    return units;
}

TEST(GdbPacket, CutsAStreamIntoItsUnits) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<Kind> kinds;
        std::string first_payload;
    };
    const std::vector<Case> cases = {
        {"a packet", "$g#67", {Kind::Packet}, "g"},
        {"checksum in capitals", "$m0,4#FD", {Kind::Packet}, "m0,4"},
        {"an empty packet", "$#00", {Kind::Packet}, ""},
        {"acks, interrupt and noise", "+-\x03xyz\r\n$?#3f", {Kind::Ack, Kind::Nack, Kind::Interrupt, Kind::Packet}, ""},
        {"wrong checksum", "$g#68", {Kind::BadChecksum}, ""},
        {"checksum not hex", "$g#6z", {Kind::BadChecksum}, ""},
        {"a new packet before the end", "$m100$g#67", {Kind::Truncated, Kind::Packet}, ""},
        {"Ctrl-C inside a packet is data", "$\x03#03", {Kind::Packet}, "\x03"},
    };
    for (const Case& c : cases) {
        const auto units = decode(c.bytes);
        ASSERT_EQ(units.size(), c.kinds.size()) << c.name;
        for (std::size_t i = 0; i < units.size(); ++i) {
            EXPECT_EQ(units[i].kind, c.kinds[i]) << c.name << " unit " << i;
        }
        if (!c.first_payload.empty()) {
            EXPECT_EQ(units[0].payload, c.first_payload) << c.name;
        }
    }
}

TEST(GdbPacket, KeepsAPartialPacketAcrossReads) {
    const std::string whole = frame("m20000000,4");
    PacketDecoder decoder;
    std::vector<Incoming> units;
    decoder.feed(whole.substr(0, 6), units);
    decoder.feed(whole.substr(6, whole.size() - 8), units);
    EXPECT_TRUE(units.empty());
    decoder.feed(whole.substr(whole.size() - 2), units);
    ASSERT_EQ(units.size(), 1U);
    EXPECT_EQ(units[0].kind, Kind::Packet);
    EXPECT_EQ(units[0].payload, "m20000000,4");
}

TEST(GdbPacket, DropsAnOversizedPacketAndGoesOn) {
    const std::string body(MAX_PAYLOAD + 1, 'a');
    const std::string oversized = frame(body);
    const auto units = decode(oversized + frame("g"));
    ASSERT_EQ(units.size(), 2U);
    EXPECT_EQ(units[0].kind, Kind::Oversized);
    EXPECT_TRUE(units[0].payload.empty());
    EXPECT_EQ(units[1].kind, Kind::Packet);
    // The largest allowed payload still passes.
    const auto largest = decode(frame(std::string(MAX_PAYLOAD, 'a')));
    ASSERT_EQ(largest.size(), 1U);
    EXPECT_EQ(largest[0].kind, Kind::Packet);
}

TEST(GdbPacket, FramesAndRoundTripsBinaryData) {
    EXPECT_EQ(frame("OK"), "$OK#9a");
    const std::string awkward = {'#', '$', '}', '*', '\0', 'a', static_cast<char>(0xFF)};
    const std::string escaped = escape_binary(awkward);
    EXPECT_EQ(escaped.find_first_of("#$*"), std::string::npos);
    EXPECT_EQ(unescape_binary(escaped), awkward);
    EXPECT_EQ(unescape_binary("ab}"), std::nullopt) << "data ending inside an escape";
}

TEST(GdbPacket, ParsesNumbersStrictly) {
    EXPECT_EQ(parse_hex_u32("8000100"), 0x8000100U);
    EXPECT_EQ(parse_hex_u32("FFFFFFFF"), 0xFFFFFFFFU);
    EXPECT_EQ(parse_hex_u32("100000000"), std::nullopt) << "beyond 32 bits";
    EXPECT_EQ(parse_hex_u32(""), std::nullopt);
    EXPECT_EQ(parse_hex_u32("12g"), std::nullopt);
    EXPECT_EQ(parse_hex_u32("-1"), std::nullopt);
    EXPECT_EQ(parse_hex_le32("78563412"), 0x12345678U);
    EXPECT_EQ(parse_hex_le32("785634"), std::nullopt);
    EXPECT_EQ(to_hex_le32(0x12345678U), "78563412");
    EXPECT_EQ(from_hex("0aFf"), (std::vector<std::uint8_t>{0x0A, 0xFF}));
    EXPECT_EQ(from_hex("abc"), std::nullopt);
}

}  // namespace
}  // namespace gdb
