#include "gdb/protocol.hpp"

#include <algorithm>

#include "gdb/monitor.hpp"
#include "gdb/packet.hpp"
#include "gdb/target_description.hpp"

namespace gdb {

namespace {

const std::string ERROR_BAD_PACKET = "E01";  // the arguments do not parse
const std::string ERROR_TARGET = "E02";      // the target refused or could not
const std::string ERROR_EXITED = "E03";      // nothing left to run
const std::string OK = "OK";
const std::string UNSUPPORTED;

// A memory read's reply must fit a packet: two hex digits a byte.
constexpr std::uint32_t MAX_READ = MAX_PAYLOAD / 2;

// "a,b" -> a and b, both hex numbers.
std::optional<std::pair<std::uint32_t, std::uint32_t>> two_numbers(std::string_view text) {
    const std::size_t comma = text.find(',');
    if (comma == std::string_view::npos) {
        return std::nullopt;
    }
    const auto a = parse_hex_u32(text.substr(0, comma));
    const auto b = parse_hex_u32(text.substr(comma + 1));
    if (!a || !b) {
        return std::nullopt;
    }
    return std::pair{*a, *b};
}

bool fits_address_space(std::uint32_t address, std::uint32_t length) {
    return static_cast<std::uint64_t>(address) + length <= 0x1'0000'0000ULL;
}

// "addr,len:data" -> address, length and the data after the colon.
struct Write {
    std::uint32_t address;
    std::uint32_t length;
    std::string_view data;
};
std::optional<Write> write_arguments(std::string_view args) {
    const std::size_t colon = args.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto numbers = two_numbers(args.substr(0, colon));
    if (!numbers || !fits_address_space(numbers->first, numbers->second)) {
        return std::nullopt;
    }
    return Write{numbers->first, numbers->second, args.substr(colon + 1)};
}

std::optional<Register> register_number(std::string_view hex) {
    const auto n = parse_hex_u32(hex);
    if (!n || *n >= REGISTER_COUNT) {
        return std::nullopt;
    }
    return static_cast<Register>(*n);
}

}  // namespace

std::vector<std::string> Protocol::console_packets(std::string_view text) {
    constexpr std::size_t CHUNK = (MAX_PAYLOAD - 1) / 2;
    std::vector<std::string> packets;
    for (std::size_t i = 0; i < text.size(); i += CHUNK) {
        std::string packet = "O";
        packet += to_hex(text.substr(i, CHUNK));
        packets.push_back(std::move(packet));
    }
    return packets;
}

std::string Protocol::stop_reply(const Stop& stop) {
    static constexpr char SIGNAL_INT[] = "02";
    static constexpr char SIGNAL_TRAP[] = "05";
    static constexpr char SIGNAL_SEGV[] = "0b";
    switch (stop.reason) {
    case Stop::Reason::Trap: return std::string("S") + SIGNAL_TRAP;
    case Stop::Reason::Interrupted: return std::string("S") + SIGNAL_INT;
    case Stop::Reason::Fault: return std::string("S") + SIGNAL_SEGV;
    case Stop::Reason::Exited: {
        const std::uint8_t code = static_cast<std::uint8_t>(stop.exit_code);
        // Appended, not "W" + hex: g++ 12's -Wrestrict misreads that at -O2.
        std::string reply = "W";
        reply += to_hex(std::span(&code, 1));
        return reply;
    }
    case Stop::Reason::Watchpoint: {
        const char* kind = stop.watch == WatchKind::Write ? "watch" : stop.watch == WatchKind::Read ? "rwatch" : "awatch";
        const std::uint8_t be[4] = {static_cast<std::uint8_t>(stop.address >> 24),
                                    static_cast<std::uint8_t>(stop.address >> 16),
                                    static_cast<std::uint8_t>(stop.address >> 8),
                                    static_cast<std::uint8_t>(stop.address)};
        return std::string("T") + SIGNAL_TRAP + kind + ":" + to_hex(be) + ";";
    }
    }
    return std::string("S") + SIGNAL_TRAP;
}

Answer Protocol::answer(std::string_view packet, const InterruptCheck& interrupted) {
    if (packet.empty()) {
        return {{}, UNSUPPORTED};
    }
    const char kind = packet[0];
    const std::string_view args = packet.substr(1);
    switch (kind) {
    case '?': return {{}, stop_reply(last_stop_)};
    case 'g': return {{}, args.empty() ? read_registers() : ERROR_BAD_PACKET};
    case 'G': return {{}, write_registers(args)};
    case 'p': return {{}, read_register(args)};
    case 'P': return {{}, write_register(args)};
    case 'm': return {{}, read_memory(args)};
    case 'M': return {{}, write_memory_hex(args)};
    case 'X': return {{}, write_memory_binary(args)};
    case 'Z': return {{}, point(true, args)};
    case 'z': return {{}, point(false, args)};
    case 'c': return {{}, run(false, args, interrupted)};
    case 's': return {{}, run(true, args, interrupted)};
    case 'C':
    case 'S': {
        // The signal means nothing to a bare core: only the resume address counts.
        const std::size_t semicolon = args.find(';');
        return {{}, run(kind == 'S', semicolon == std::string_view::npos ? "" : args.substr(semicolon + 1),
                        interrupted)};
    }
    case 'H':
    case 'T': return {{}, OK};  // one thread, always there
    case 'k':
        target_.kill();
        return {{}, std::nullopt, Answer::End::Killed};
    case 'D':
        target_.detach();
        return {{}, OK, Answer::End::Detached};
    case 'v':
        if (packet == "vCont?") {
            return {{}, "vCont;c;C;s;S"};
        }
        if (packet.starts_with("vCont;")) {
            return {{}, v_cont(packet.substr(6), interrupted)};
        }
        return {{}, UNSUPPORTED};
    case 'q':
        if (packet.starts_with("qRcmd,")) {
            return monitor(packet.substr(6), interrupted);
        }
        return {{}, query(packet)};
    default: return {{}, UNSUPPORTED};
    }
}

std::string Protocol::read_registers() {
    std::string hex;
    for (std::size_t r = 0; r < REGISTER_COUNT; ++r) {
        const auto value = target_.read_register(static_cast<Register>(r));
        hex += value ? to_hex_le32(*value) : "xxxxxxxx";
    }
    return hex;
}

std::string Protocol::write_registers(std::string_view hex) {
    if (hex.size() != REGISTER_COUNT * 8) {
        return ERROR_BAD_PACKET;
    }
    std::uint32_t values[REGISTER_COUNT];
    for (std::size_t r = 0; r < REGISTER_COUNT; ++r) {
        const auto value = parse_hex_le32(hex.substr(r * 8, 8));
        if (!value) {
            return ERROR_BAD_PACKET;
        }
        values[r] = *value;
    }
    for (std::size_t r = 0; r < REGISTER_COUNT; ++r) {
        if (!target_.write_register(static_cast<Register>(r), values[r])) {
            return ERROR_TARGET;
        }
    }
    return OK;
}

std::string Protocol::read_register(std::string_view args) {
    const auto r = register_number(args);
    if (!r) {
        return ERROR_BAD_PACKET;
    }
    const auto value = target_.read_register(*r);
    return value ? to_hex_le32(*value) : "xxxxxxxx";
}

std::string Protocol::write_register(std::string_view args) {
    const std::size_t equals = args.find('=');
    if (equals == std::string_view::npos) {
        return ERROR_BAD_PACKET;
    }
    const auto r = register_number(args.substr(0, equals));
    const auto value = parse_hex_le32(args.substr(equals + 1));
    if (!r || !value) {
        return ERROR_BAD_PACKET;
    }
    return target_.write_register(*r, *value) ? OK : ERROR_TARGET;
}

std::string Protocol::read_memory(std::string_view args) {
    const auto numbers = two_numbers(args);
    if (!numbers || numbers->second == 0 || !fits_address_space(numbers->first, numbers->second)) {
        return ERROR_BAD_PACKET;
    }
    // A shorter reply than asked for is allowed: GDB asks again for the rest.
    std::vector<std::uint8_t> bytes(std::min(numbers->second, MAX_READ));
    const std::size_t read = target_.read_memory(numbers->first, bytes);
    if (read == 0) {
        return ERROR_TARGET;
    }
    return to_hex(std::span(bytes.data(), std::min(read, bytes.size())));
}

std::string Protocol::write_memory_hex(std::string_view args) {
    const auto write = write_arguments(args);
    if (!write || write->data.size() != 2ULL * write->length) {
        return ERROR_BAD_PACKET;
    }
    const auto bytes = from_hex(write->data);
    if (!bytes) {
        return ERROR_BAD_PACKET;
    }
    return target_.write_memory(write->address, *bytes) ? OK : ERROR_TARGET;
}

std::string Protocol::write_memory_binary(std::string_view args) {
    const auto write = write_arguments(args);
    if (!write) {
        return ERROR_BAD_PACKET;
    }
    const auto data = unescape_binary(write->data);
    if (!data || data->size() != write->length) {
        return ERROR_BAD_PACKET;
    }
    if (data->empty()) {
        return OK;  // GDB's probe for binary writes
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data->data());
    return target_.write_memory(write->address, std::span(bytes, data->size())) ? OK : ERROR_TARGET;
}

std::string Protocol::point(bool insert, std::string_view args) {
    // "type,addr,kind", perhaps followed by conditions, which this target does
    // not evaluate: GDB then keeps them itself.
    const std::size_t semicolon = args.find(';');
    if (semicolon != std::string_view::npos) {
        return UNSUPPORTED;
    }
    const std::size_t comma = args.find(',');
    if (comma != 1) {
        return ERROR_BAD_PACKET;
    }
    const auto numbers = two_numbers(args.substr(2));
    if (!numbers || numbers->second == 0 || !fits_address_space(numbers->first, numbers->second)) {
        return ERROR_BAD_PACKET;
    }
    const auto [address, size] = *numbers;
    bool done = false;
    switch (args[0]) {
    case '0':
    case '1': {
        const BreakKind kind = args[0] == '0' ? BreakKind::Software : BreakKind::Hardware;
        done = insert ? target_.insert_breakpoint(kind, address) : target_.remove_breakpoint(kind, address);
        break;
    }
    case '2':
    case '3':
    case '4': {
        const WatchKind kind = args[0] == '2' ? WatchKind::Write : args[0] == '3' ? WatchKind::Read : WatchKind::Access;
        done = insert ? target_.insert_watchpoint(kind, address, size) : target_.remove_watchpoint(kind, address, size);
        break;
    }
    default: return UNSUPPORTED;
    }
    return done ? OK : ERROR_TARGET;
}

std::string Protocol::stopped(const Stop& stop) {
    last_stop_ = stop;
    exited_ = stop.reason == Stop::Reason::Exited;
    access_stepped_ = stop.reason == Stop::Reason::Watchpoint;
    return stop_reply(stop);
}

std::string Protocol::run(bool step, std::string_view resume_address, const InterruptCheck& interrupted) {
    if (exited_) {
        return ERROR_EXITED;
    }
    if (!resume_address.empty()) {
        const auto address = parse_hex_u32(resume_address);
        if (!address) {
            return ERROR_BAD_PACKET;
        }
        if (!target_.write_register(Register::PC, *address)) {
            return ERROR_TARGET;
        }
    }
    if (step && access_stepped_ && resume_address.empty()) {
        return stopped(Stop{});
    }
    return stopped(step ? target_.step(interrupted) : target_.resume(interrupted));
}

std::string Protocol::v_cont(std::string_view actions, const InterruptCheck& interrupted) {
    // One thread: the first action is the one that applies to it.
    const std::string_view first = actions.substr(0, actions.find(';'));
    const std::string_view action = first.substr(0, first.find(':'));
    if (action == "c" || (action.size() == 3 && action[0] == 'C')) {
        return run(false, "", interrupted);
    }
    if (action == "s" || (action.size() == 3 && action[0] == 'S')) {
        return run(true, "", interrupted);
    }
    return ERROR_BAD_PACKET;
}

std::string Protocol::query(std::string_view packet) {
    if (packet.starts_with("qSupported")) {
        static_assert(MAX_PAYLOAD == 0x1000, "PacketSize below is MAX_PAYLOAD in hex");
        return "PacketSize=1000;qXfer:features:read+;vContSupported+";
    }
    constexpr std::string_view FEATURES = "qXfer:features:read:";
    if (packet.starts_with(FEATURES)) {
        return read_features(packet.substr(FEATURES.size()));
    }
    if (packet == "qSymbol::") {
        return OK;  // no symbols wanted
    }
    return UNSUPPORTED;
}

std::string Protocol::read_features(std::string_view annex_and_range) {
    const std::size_t colon = annex_and_range.find(':');
    if (colon == std::string_view::npos) {
        return ERROR_BAD_PACKET;
    }
    if (annex_and_range.substr(0, colon) != "target.xml") {
        return ERROR_TARGET;
    }
    const auto range = two_numbers(annex_and_range.substr(colon + 1));
    if (!range) {
        return ERROR_BAD_PACKET;
    }
    const std::string_view xml = target_description_xml();
    const auto [offset, length] = *range;
    if (offset >= xml.size()) {
        return "l";
    }
    // Escaping can double each byte: half a packet of XML always fits.
    const std::string_view part = xml.substr(offset, std::min<std::size_t>(length, MAX_PAYLOAD / 2 - 1));
    const bool last = offset + part.size() >= xml.size();
    return (last ? "l" : "m") + escape_binary(part);
}

Answer Protocol::monitor(std::string_view hex_command, const InterruptCheck& interrupted) {
    const auto bytes = from_hex(hex_command);
    if (!bytes) {
        return {{}, ERROR_BAD_PACKET};
    }
    const std::string command(bytes->begin(), bytes->end());
    MonitorResult result = run_monitor(target_, command, interrupted);
    if (result.stop) {
        stopped(*result.stop);
    }
    return {console_packets(result.output), OK};
}

}  // namespace gdb
