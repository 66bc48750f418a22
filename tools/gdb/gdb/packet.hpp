// The framing of the GDB remote serial protocol: `$payload#cc`, acks, the
// interrupt byte, and the hex and binary encodings inside payloads. Nothing
// here trusts its input: every malformed unit is reported, none is guessed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gdb {

// The largest payload either side sends, announced in qSupported.
inline constexpr std::size_t MAX_PAYLOAD = 4096;

// One unit of what the client sent.
struct Incoming {
    enum class Kind : std::uint8_t {
        Packet,       // a well-framed packet with a good checksum: `payload`
        Interrupt,    // Ctrl-C (0x03) outside a packet
        Ack,          // '+'
        Nack,         // '-': the client wants the last reply again
        BadChecksum,  // framed, but the checksum is wrong or not hex
        Truncated,    // a new '$' arrived before the packet's '#'
        Oversized,    // longer than MAX_PAYLOAD: dropped up to its '#'
    };
    Kind kind;
    std::string payload;
};

// Cuts a byte stream into units; keeps a partial packet across calls.
class PacketDecoder {
public:
    void feed(std::string_view bytes, std::vector<Incoming>& out);

private:
    enum class State : std::uint8_t { Between, Body, Checksum1, Checksum2 };
    State state_ = State::Between;
    std::string body_;
    bool oversized_ = false;
    std::uint8_t sum_ = 0;
    char checksum_high_ = 0;

    void begin();
    void finish(char checksum_low, std::vector<Incoming>& out);
};

// `$payload#cc`, the payload sent as it is (replies never need escapes, but
// binary ones, which come through escape_binary first).
std::string frame(std::string_view payload);
// Escapes '#', '$', '}' and '*' in binary data; and undoes it (nullopt when
// the data ends inside an escape).
std::string escape_binary(std::string_view data);
std::optional<std::string> unescape_binary(std::string_view data);

std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view text);
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex);
// A number of 1 to 8 hex digits: nothing more, nothing less.
std::optional<std::uint32_t> parse_hex_u32(std::string_view hex);
// A 32-bit value as the target stores it: little-endian, 8 hex digits.
std::string to_hex_le32(std::uint32_t value);
std::optional<std::uint32_t> parse_hex_le32(std::string_view hex);

}  // namespace gdb
