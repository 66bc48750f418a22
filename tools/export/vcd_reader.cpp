#include <charconv>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "export/vcd.hpp"

namespace exports {

namespace {

// Whitespace-separated words of a stream, read in large blocks: a capture
// of the whole show is over a hundred megabytes.
class Words {
public:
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

    // Skips to the $end of the section just opened, returning its words.
    std::vector<std::string> section(std::string_view keyword) {
        std::vector<std::string> words;
        for (std::string_view word = next(); word != "$end"; word = next()) {
            if (word.empty()) {
                fail(fmt::format("{} has no $end", keyword));
            }
            words.emplace_back(word);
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
        in.fail(fmt::format("cannot read the timescale \"{}\"", text));
    }
    return *count * unit->second;
}

VcdHeader read_header(Words& in) {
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
            in.fail(fmt::format("\"{}\" in the header, where a $ keyword should be", keyword));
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
            header.variables.push_back({words[3], words[2], *width});
        }
        // $date, $version, $comment and $scope/$upscope tell nothing the
        // decoding needs.
    }
    if (header.femtoseconds_per_step == 0) {
        in.fail("no $timescale in the header");
    }
    return header;
}

sim::Time to_units(std::int64_t steps, std::int64_t femtoseconds_per_step) {
    const __int128 fs = static_cast<__int128>(steps) * femtoseconds_per_step;
    constexpr __int128 FS_PER_US = 1'000'000'000;
    return static_cast<sim::Time>((fs * sim::UNITS_PER_US + FS_PER_US / 2) / FS_PER_US);
}

}  // namespace

VcdTraces read_vcd(std::istream& stream, const std::function<std::optional<VcdSlot>(const VcdVariable&)>& assign,
                   unsigned port_count) {
    Words in(stream);
    VcdTraces result;
    result.header = read_header(in);

    std::map<std::string, VcdSlot, std::less<>> slots;
    std::vector<std::uint16_t> driven(port_count, 0);
    for (const VcdVariable& variable : result.header.variables) {
        if (variable.width != 1) {
            continue;
        }
        if (const std::optional<VcdSlot> slot = assign(variable)) {
            slots[variable.id] = *slot;
            driven.at(slot->port) = static_cast<std::uint16_t>(driven[slot->port] | (1U << slot->bit));
        }
    }

    std::vector<std::uint16_t> levels(port_count, 0);
    result.ports.resize(port_count);
    bool started = false;
    std::int64_t step = 0;
    // The levels at a timestamp are stored once its last change is read.
    const auto store = [&] {
        const sim::Time t = to_units(step, result.header.femtoseconds_per_step);
        for (unsigned p = 0; p < port_count; ++p) {
            sim::PortTrace& trace = result.ports[p];
            if (!started) {
                trace.push_back({t, levels[p], driven[p]});
            } else if (trace.back().levels != levels[p]) {
                trace.push_back({t, levels[p], driven[p]});
            }
        }
        if (!started) {
            result.first = t;
            started = true;
        }
        result.last = t;
    };

    bool have_time = false;
    for (std::string_view word = in.next(); !word.empty(); word = in.next()) {
        const char kind = word[0];
        if (kind == '#') {
            const auto next = parse_int<std::int64_t>(word.substr(1));
            if (!next || *next < step) {
                in.fail(fmt::format("timestamp \"{}\" is not a time after the last one", word));
            }
            if (have_time && *next != step) {
                store();
            }
            step = *next;
            have_time = true;
        } else if (kind == '$') {
            // $dumpvars, $dumpall, $dumpon, $dumpoff and their $end frame
            // plain value changes; a $comment is skipped whole.
            if (word == "$comment") {
                in.section(word);
            }
        } else if (kind == 'b' || kind == 'B' || kind == 'r' || kind == 'R') {
            in.expect("a vector's identifier");  // vectors are not lines of the matrix
        } else if (kind == '0' || kind == '1' || kind == 'x' || kind == 'X' || kind == 'z' || kind == 'Z') {
            const auto slot = slots.find(word.substr(1));
            if (slot != slots.end()) {
                std::uint16_t& port = levels[slot->second.port];
                const auto bit = static_cast<std::uint16_t>(1U << slot->second.bit);
                port = static_cast<std::uint16_t>(kind == '1' ? (port | bit) : (port & ~bit));
            }
        } else {
            in.fail(fmt::format("cannot read \"{}\"", word));
        }
    }
    if (have_time) {
        store();
    }
    return result;
}

}  // namespace exports
