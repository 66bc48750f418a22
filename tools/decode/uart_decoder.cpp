#include "decode/uart_decoder.hpp"

#include <algorithm>

namespace decode {

namespace {

// The line's level at a time; a line nobody drives counts as idle (high).
class Line {
public:
    Line(const sim::PortTrace& port, unsigned pin) : port_(port), mask_(static_cast<std::uint16_t>(1U << pin)) {}

    bool high_at(sim::Time t) const {
        const auto after = std::upper_bound(port_.begin(), port_.end(), t,
                                            [](sim::Time time, const sim::PinSample& s) { return time < s.time; });
        if (after == port_.begin()) {
            return true;
        }
        const sim::PinSample& s = *(after - 1);
        return (s.driven & mask_) == 0 || (s.levels & mask_) != 0;
    }

    std::uint16_t mask() const { return mask_; }

private:
    const sim::PortTrace& port_;
    std::uint16_t mask_;
};

}  // namespace

std::vector<UartByte> decode_uart(const sim::PortTrace& port, unsigned pin, std::uint32_t baud,
                                  sim::Time end_of_record) {
    std::vector<UartByte> bytes;
    const Line line(port, pin);
    const double bit = static_cast<double>(sim::UNITS_PER_SECOND) / baud;
    const auto at = [&](sim::Time start, double bits) { return start + static_cast<sim::Time>(bits * bit); };
    bool was_high = true;
    sim::Time busy_until = 0;
    for (const sim::PinSample& s : port) {
        const bool high = (s.driven & line.mask()) == 0 || (s.levels & line.mask()) != 0;
        const bool start_edge = was_high && !high && s.time >= busy_until;
        was_high = high;
        if (!start_edge || at(s.time, 10.0) > end_of_record) {
            continue;
        }
        if (line.high_at(at(s.time, 0.5))) {
            continue;  // a glitch, not a start bit
        }
        UartByte byte;
        byte.start = s.time;
        for (unsigned i = 0; i < 8; ++i) {
            if (line.high_at(at(s.time, 1.5 + i))) {
                byte.value = static_cast<std::uint8_t>(byte.value | (1U << i));
            }
        }
        byte.framing_error = !line.high_at(at(s.time, 9.5));
        bytes.push_back(byte);
        busy_until = at(s.time, 9.5);
    }
    return bytes;
}

std::string uart_text(const std::vector<UartByte>& bytes) {
    std::string text;
    for (const UartByte& b : bytes) {
        text.push_back(static_cast<char>(b.value));
    }
    return text;
}

}  // namespace decode
