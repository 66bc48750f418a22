#include "board_scenarios.hpp"

#include <cstring>

#include "global.hpp"
#include "main.hpp"
#include "platform/vector_table.hpp"
#include "stm32f1xx_it.hpp"

namespace scenario {

const decode::LedPart& led_part() { return strictest_part(LATCH_BIT_PERIODS); }

void bring_up() { bringUpBoard(); }

void wait_until_ready() {
    while (WS2812_TX == 0U) {
        platform_idle_hint();
    }
}

void report_frame_buffer(const std::string& name) {
    sim::report_bytes(name, WS2812_IO_framedata, sizeof WS2812_IO_framedata);
}

std::vector<std::uint16_t> slots(const sim::RunResult& run, const std::string& name) {
    const std::vector<std::uint8_t>& bytes = run.blob(name);
    std::vector<std::uint16_t> result(bytes.size() / 2);
    std::memcpy(result.data(), bytes.data(), result.size() * 2);
    return result;
}

namespace {

std::int64_t tim2_calls = 0;

void counted_tim2_handler() {
    ++tim2_calls;
    TIM2_IRQHandler();
}

}  // namespace

const native::VectorHandler* counting_vectors() {
    static std::array<native::VectorHandler, platform::VECTOR_TABLE_WORDS - 1> table = [] {
        std::array<native::VectorHandler, platform::VECTOR_TABLE_WORDS - 1> t{};
        std::memcpy(t.data(), vector_table.handlers, sizeof vector_table.handlers);
        t[TIM2_IRQn + platform::EXCEPTION_NUMBER_OF_IRQ0 - 1] = counted_tim2_handler;
        return t;
    }();
    return table.data();
}

std::int64_t tim2_interrupts() { return tim2_calls; }

decode::Decoding frames(const sim::RunResult& run, const decode::LedPart& part) {
    return decode::decode_ws2812(run.trace.ports[sim::PORT_B], part, run.end_time);
}

std::string console(const sim::RunResult& run) {
    return decode::uart_text(decode::decode_uart(run.trace.ports[sim::PORT_A], 2, 115200, run.end_time));
}

decode::Picture black() { return decode::Picture{}; }

}  // namespace scenario
