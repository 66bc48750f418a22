// Helpers for scenarios that run the firmware on the virtual board, and for
// reading what a run left behind.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "decode/uart_decoder.hpp"
#include "decode/ws2812_decoder.hpp"
#include "led_part.hpp"
#include "native/run.hpp"
#include "ws2812.hpp"

namespace scenario {

// main's bring-up.
void bring_up();
// Spins until no frame is in flight, as every drawing operation does.
void wait_until_ready();
// Reports the frame buffer as the blob "framedata" (or another name).
void report_frame_buffer(const std::string& name = "framedata");
// The frame buffer's 720 slots from a reported blob.
std::vector<std::uint16_t> slots(const sim::RunResult& run, const std::string& name = "framedata");

// The firmware's vector table with the TIM2 handler counted: its calls are
// reported as "tim2_interrupts" when the scenario reports them.
const native::VectorHandler* counting_vectors();
std::int64_t tim2_interrupts();

// The part the tested firmware's latch serves (WS2812B with a latch of 225
// periods). Out of line: the tests that call it are compiled once for both
// latches, and only this file and the firmware are compiled for each.
const decode::LedPart& led_part();

decode::Decoding frames(const sim::RunResult& run, const decode::LedPart& part = led_part());
std::string console(const sim::RunResult& run);

// A picture that is black everywhere.
decode::Picture black();

}  // namespace scenario
