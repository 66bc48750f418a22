// Bytes read back off a serial line (8 data bits, no parity, 1 stop bit),
// sampled at the middle of each bit as a receiver would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/logic_analyser.hpp"

namespace decode {

struct UartByte {
    sim::Time start = 0;  // the falling edge of the start bit
    std::uint8_t value = 0;
    bool framing_error = false;  // the stop bit was low
};

std::vector<UartByte> decode_uart(const sim::PortTrace& port, unsigned pin, std::uint32_t baud,
                                  sim::Time end_of_record);

// The bytes as text.
std::string uart_text(const std::vector<UartByte>& bytes);

}  // namespace decode
