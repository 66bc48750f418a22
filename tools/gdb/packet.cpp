#include "gdb/packet.hpp"

namespace gdb {

namespace {

constexpr char INTERRUPT = 0x03;
constexpr char ESCAPE = '}';
constexpr char DIGITS[] = "0123456789abcdef";

std::optional<std::uint8_t> hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<std::uint8_t>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<std::uint8_t>(c - 'A' + 10);
    }
    return std::nullopt;
}

}  // namespace

void PacketDecoder::begin() {
    state_ = State::Body;
    body_.clear();
    oversized_ = false;
    sum_ = 0;
}

void PacketDecoder::finish(char checksum_low, std::vector<Incoming>& out) {
    state_ = State::Between;
    const auto high = hex_digit(checksum_high_);
    const auto low = hex_digit(checksum_low);
    if (!high || !low || ((*high << 4) | *low) != sum_) {
        out.push_back({Incoming::Kind::BadChecksum, {}});
    } else if (oversized_) {
        out.push_back({Incoming::Kind::Oversized, {}});
    } else {
        out.push_back({Incoming::Kind::Packet, std::move(body_)});
    }
    body_.clear();
}

void PacketDecoder::feed(std::string_view bytes, std::vector<Incoming>& out) {
    for (const char c : bytes) {
        switch (state_) {
        case State::Between:
            if (c == '$') {
                begin();
            } else if (c == INTERRUPT) {
                out.push_back({Incoming::Kind::Interrupt, {}});
            } else if (c == '+') {
                out.push_back({Incoming::Kind::Ack, {}});
            } else if (c == '-') {
                out.push_back({Incoming::Kind::Nack, {}});
            }
            break;  // anything else between packets is line noise
        case State::Body:
            if (c == '#') {
                state_ = State::Checksum1;
            } else if (c == '$') {
                out.push_back({Incoming::Kind::Truncated, {}});
                begin();
            } else {
                sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(c));
                if (body_.size() < MAX_PAYLOAD) {
                    body_.push_back(c);
                } else {
                    oversized_ = true;
                }
            }
            break;
        case State::Checksum1:
            checksum_high_ = c;
            state_ = State::Checksum2;
            break;
        case State::Checksum2:
            finish(c, out);
            break;
        }
    }
}

std::string frame(std::string_view payload) {
    std::uint8_t sum = 0;
    for (const char c : payload) {
        sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
    }
    std::string framed;
    framed.reserve(payload.size() + 4);
    framed.push_back('$');
    framed.append(payload);
    framed.push_back('#');
    framed.push_back(DIGITS[sum >> 4]);
    framed.push_back(DIGITS[sum & 0xF]);
    return framed;
}

std::string escape_binary(std::string_view data) {
    std::string escaped;
    escaped.reserve(data.size());
    for (const char c : data) {
        if (c == '#' || c == '$' || c == ESCAPE || c == '*') {
            escaped.push_back(ESCAPE);
            escaped.push_back(static_cast<char>(c ^ 0x20));
        } else {
            escaped.push_back(c);
        }
    }
    return escaped;
}

std::optional<std::string> unescape_binary(std::string_view data) {
    std::string plain;
    plain.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] != ESCAPE) {
            plain.push_back(data[i]);
        } else if (++i < data.size()) {
            plain.push_back(static_cast<char>(data[i] ^ 0x20));
        } else {
            return std::nullopt;
        }
    }
    return plain;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        hex.push_back(DIGITS[b >> 4]);
        hex.push_back(DIGITS[b & 0xF]);
    }
    return hex;
}

std::string to_hex(std::string_view text) {
    return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const auto high = hex_digit(hex[i]);
        const auto low = hex_digit(hex[i + 1]);
        if (!high || !low) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<std::uint8_t>((*high << 4) | *low));
    }
    return bytes;
}

std::optional<std::uint32_t> parse_hex_u32(std::string_view hex) {
    if (hex.empty() || hex.size() > 8) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : hex) {
        const auto digit = hex_digit(c);
        if (!digit) {
            return std::nullopt;
        }
        value = (value << 4) | *digit;
    }
    return value;
}

std::string to_hex_le32(std::uint32_t value) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return to_hex(bytes);
}

std::optional<std::uint32_t> parse_hex_le32(std::string_view hex) {
    const auto bytes = from_hex(hex);
    if (!bytes || bytes->size() != 4) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>((*bytes)[0]) | (static_cast<std::uint32_t>((*bytes)[1]) << 8) |
           (static_cast<std::uint32_t>((*bytes)[2]) << 16) | (static_cast<std::uint32_t>((*bytes)[3]) << 24);
}

}  // namespace gdb
