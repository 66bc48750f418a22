#include <charconv>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "exports/vcd.hpp"

namespace exports {

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text.substr(0, QUOTED_LENGTH)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') {
            out += fmt::format("\\x{:02x}", byte);
        } else {
            out += c;
        }
    }
    out += text.size() > QUOTED_LENGTH ? "\"..." : "\"";
    return out;
}

namespace {

// Whitespace-separated words of a stream, read in large blocks: a capture
// of the whole show is over a hundred megabytes.
class Words {
public:
    static constexpr std::size_t LONGEST_WORD = 4096;

    explicit Words(std::istream& in) : in_(in), buffer_(std::size_t{1} << 16) {}

    // The next word, or an empty view at the end. Valid until the next call.
    std::string_view next() {
        word_.clear();
        for (;;) {
            if (pos_ == size_ && !refill()) {
                return word_;
            }
            const char c = buffer_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                if (!word_.empty()) {
                    return word_;  // the space stays, so that a word's line is its own
                }
                ++pos_;
                if (c == '\n') {
                    ++line_;
                }
                continue;
            }
            if (word_.size() == LONGEST_WORD) {
                fail(fmt::format("a word longer than {} characters", LONGEST_WORD));
            }
            word_.push_back(c);
            ++pos_;
        }
    }

    // The next word, which must exist.
    std::string_view expect(std::string_view what) {
        const std::string_view word = next();
        if (word.empty()) {
            fail(fmt::format("the file ends where {} should be", what));
        }
        return word;
    }

    // Skips to the $end of the section just opened, returning its first
    // words: a section that matters holds a few, a $comment may hold any
    // number. The keyword is a copy, as reading on reuses the word's storage.
    std::vector<std::string> section(const std::string& keyword) {
        constexpr std::size_t KEPT = 16;
        std::vector<std::string> words;
        for (std::string_view word = next(); word != "$end"; word = next()) {
            if (word.empty()) {
                fail(fmt::format("{} has no $end", quoted(keyword)));
            }
            if (words.size() < KEPT) {
                words.emplace_back(word);
            }
        }
        return words;
    }

    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error(fmt::format("VCD line {}: {}", line_, what));
    }

private:
    bool refill() {
        in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        size_ = static_cast<std::size_t>(in_.gcount());
        pos_ = 0;
        return size_ > 0;
    }

    std::istream& in_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t size_ = 0;
    std::string word_;
    unsigned line_ = 1;
};

template <typename Int>
std::optional<Int> parse_int(std::string_view text) {
    Int value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// "1ps", "1 ps", "100 ns": femtoseconds per step.
std::int64_t parse_timescale(const std::vector<std::string>& words, const Words& in) {
    std::string text;
    for (const std::string& w : words) {
        text += w;
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    static const std::map<std::string, std::int64_t, std::less<>> units = {
        {"s", 1'000'000'000'000'000},
        {"ms", 1'000'000'000'000},
        {"us", 1'000'000'000},
        {"ns", 1'000'000},
        {"ps", 1'000},
        {"fs", 1},
    };
    const auto count = parse_int<std::int64_t>(std::string_view(text).substr(0, digits));
    const auto unit = units.find(std::string_view(text).substr(digits));
    if (!count || (*count != 1 && *count != 10 && *count != 100) || unit == units.end()) {
        in.fail(fmt::format("cannot read the timescale {}", quoted(text)));
    }
    return *count * unit->second;
}

// Reads the header; each 1-bit $var goes to `take` as it is read, so that
// a header of millions of declarations is never held whole.
VcdHeader read_header(Words& in, const std::function<void(VcdVariable)>& take) {
    VcdHeader header;
    bool opened = false;
    for (;;) {
        const std::string keyword(in.expect("$enddefinitions"));
        if (keyword == "$enddefinitions") {
            in.section(keyword);
            break;
        }
        if (!opened && keyword[0] != '$') {
            continue;  // a tool's note before the header: sigrok-cli 0.7 writes "META samplerate: ..." there
        }
        opened = true;
        if (keyword[0] != '$') {
            in.fail(fmt::format("{} in the header, where a $ keyword should be", quoted(keyword)));
        }
        const std::vector<std::string> words = in.section(keyword);
        if (keyword == "$timescale") {
            header.femtoseconds_per_step = parse_timescale(words, in);
        } else if (keyword == "$timezero") {
            header.timezero = words.size() == 1 ? parse_int<std::int64_t>(words[0]) : std::nullopt;
            if (!header.timezero) {
                in.fail("cannot read the time zero");
            }
        } else if (keyword == "$var") {
            const auto width = words.size() >= 4 ? parse_int<unsigned>(words[1]) : std::nullopt;
            if (!width) {
                in.fail("a $var needs a type, a width, an identifier and a name");
            }
            take({words[3], words[2], *width});
        }
        // $date, $version, $comment and $scope/$upscope tell nothing the
        // decoding needs.
    }
    if (header.femtoseconds_per_step == 0) {
        in.fail("no $timescale in the header");
    }
    return header;
}

// Board units of a timestamp, or nothing past VCD_LONGEST.
std::optional<sim::Time> to_units(std::int64_t steps, std::int64_t femtoseconds_per_step) {
    const __int128 fs = static_cast<__int128>(steps) * femtoseconds_per_step;
    constexpr __int128 FS_PER_US = 1'000'000'000;
    const __int128 units = (fs * sim::UNITS_PER_US + FS_PER_US / 2) / FS_PER_US;
    if (units > static_cast<__int128>(VCD_LONGEST)) {
        return std::nullopt;
    }
    return static_cast<sim::Time>(units);
}

}  // namespace

// Wires a capture may assign to lines: every line of 16 ports, and aliases.
constexpr std::size_t MAX_ASSIGNED = 1024;

struct VcdReader::State {
    State(std::istream& stream, unsigned port_count)
        : in(stream), driven(port_count, 0), levels(port_count, 0), next_levels(port_count, 0) {}

    Words in;
    VcdHeader header;
    std::multimap<std::string, VcdSlot, std::less<>> slots;
    std::vector<std::uint16_t> driven;
    std::vector<std::uint16_t> levels;       // at the timestamp last returned
    std::vector<std::uint16_t> next_levels;  // as the changes read so far leave them
    std::int64_t step = 0;
    bool have_time = false;
    bool ended = false;

    sim::Time time_of(std::int64_t at) {
        const std::optional<sim::Time> t = to_units(at, header.femtoseconds_per_step);
        if (!t) {
            in.fail(fmt::format("timestamp #{} lies more than a day after #0: no capture of the show is that long",
                                at));
        }
        return *t;
    }

    void change(char kind, std::string_view id) {
        const auto [first, last] = slots.equal_range(id);
        for (auto slot = first; slot != last; ++slot) {
            std::uint16_t& port = next_levels[slot->second.port];
            const auto bit = static_cast<std::uint16_t>(1U << slot->second.bit);
            port = static_cast<std::uint16_t>(kind == '1' ? (port | bit) : (port & ~bit));
        }
    }

    // The levels at a timestamp are complete once the next timestamp, or the
    // file's end, is read.
    std::optional<sim::Time> next() {
        if (ended) {
            return std::nullopt;
        }
        for (std::string_view word = in.next(); !word.empty(); word = in.next()) {
            const char kind = word[0];
            if (kind == '#') {
                const auto at = parse_int<std::int64_t>(word.substr(1));
                if (!at || *at < step) {
                    in.fail(fmt::format("timestamp {} is not a time after the last one", quoted(word)));
                }
                time_of(*at);  // refused as soon as it is read
                const std::int64_t previous = step;
                const bool complete = have_time && *at != previous;
                step = *at;
                have_time = true;
                if (complete) {
                    levels = next_levels;
                    return time_of(previous);
                }
            } else if (kind == '$') {
                // $dumpvars, $dumpall, $dumpon, $dumpoff and their $end frame
                // plain value changes; a $comment is skipped whole.
                if (word == "$comment") {
                    in.section("$comment");
                }
            } else if (kind == 'b' || kind == 'B' || kind == 'r' || kind == 'R') {
                in.expect("a vector's identifier");  // vectors are not lines of the matrix
            } else if (kind == '0' || kind == '1' || kind == 'x' || kind == 'X' || kind == 'z' || kind == 'Z') {
                change(kind, word.substr(1));
            } else {
                in.fail(fmt::format("cannot read {}", quoted(word)));
            }
        }
        ended = true;
        if (!have_time) {
            return std::nullopt;
        }
        levels = next_levels;
        return time_of(step);
    }
};

VcdReader::VcdReader(std::istream& in, const VcdAssign& assign, unsigned port_count)
    : state_(std::make_unique<State>(in, port_count)) {
    State& s = *state_;
    std::vector<VcdVariable> assigned;
    s.header = read_header(s.in, [&](VcdVariable variable) {
        if (variable.width != 1) {
            return;
        }
        if (const std::optional<VcdSlot> slot = assign(variable)) {
            if (slot->port >= port_count || slot->bit >= 16) {
                throw std::out_of_range("a VCD slot outside the ports");
            }
            if (s.slots.size() >= MAX_ASSIGNED) {
                s.in.fail(fmt::format("more than {} wires assigned to lines", MAX_ASSIGNED));
            }
            s.slots.emplace(variable.id, *slot);
            s.driven[slot->port] = static_cast<std::uint16_t>(s.driven[slot->port] | (1U << slot->bit));
            assigned.push_back(std::move(variable));
        }
    });
    s.header.variables = std::move(assigned);
}

VcdReader::~VcdReader() = default;

const VcdHeader& VcdReader::header() const { return state_->header; }

const std::vector<std::uint16_t>& VcdReader::driven() const { return state_->driven; }

std::optional<sim::Time> VcdReader::next() { return state_->next(); }

const std::vector<std::uint16_t>& VcdReader::levels() const { return state_->levels; }

VcdTraces read_vcd(std::istream& stream, const VcdAssign& assign, unsigned port_count) {
    VcdReader reader(stream, assign, port_count);
    VcdTraces result;
    result.header = reader.header();
    result.ports.resize(port_count);
    bool started = false;
    while (const std::optional<sim::Time> t = reader.next()) {
        for (unsigned p = 0; p < port_count; ++p) {
            sim::PortTrace& trace = result.ports[p];
            if (!started || trace.back().levels != reader.levels()[p]) {
                trace.push_back({*t, reader.levels()[p], reader.driven()[p]});
            }
        }
        if (!started) {
            result.first = *t;
            started = true;
        }
        result.last = *t;
    }
    return result;
}

}  // namespace exports
