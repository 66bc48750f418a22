// The serial console: what printf puts on USART2's TX line, read back by a
// UART decoder at 115200 8N1; and the trap of a failed bring-up step.
#include <gtest/gtest.h>

#include "board_scenarios.hpp"
#include "global.hpp"
#include "main.hpp"

// The PC build renames the firmware's printf and fputc, so that they do not
// take over the C library of the test itself.
extern "C" int firmware_printf(const char* format, ...);
extern "C" int firmware_fputc(int ch, FILE* stream);

namespace {

std::vector<decode::UartByte> line_bytes(const sim::RunResult& run) {
    return decode::decode_uart(run.trace.ports[sim::PORT_A], 2, 115200, run.end_time);
}

}  // namespace

TEST(Console, PrintsExactlyTheTextWithoutALineEnd) {
    const sim::RunResult run = native::run_board({}, [](sim::Board&) {
        scenario::bring_up();
        sim::report("count", firmware_printf("Error 2"));
        sim::report("empty", firmware_printf(""));
    });
    EXPECT_EQ(scenario::console(run), "Error 2");
    EXPECT_EQ(run.value("count"), 7);
    EXPECT_EQ(run.value("empty"), 0);
    for (const decode::UartByte& b : line_bytes(run)) {
        EXPECT_FALSE(b.framing_error);
    }
}

TEST(Console, ReportsFollowEachOtherWithNothingBetween) {
    const sim::RunResult run = native::run_board({}, [](sim::Board&) {
        scenario::bring_up();
        firmware_printf("Error 1");
        firmware_printf("Error 2");
        firmware_printf("Error 3");
    });
    EXPECT_EQ(scenario::console(run), "Error 1Error 2Error 3");
    const std::vector<decode::UartByte> bytes = line_bytes(run);
    ASSERT_EQ(bytes.size(), 21U);
    // Each character holds its caller until it has left the line: ten bit
    // times of 313 APB1 clocks, 86.9 us, and the next one starts right after.
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        const std::int64_t gap_ns = sim::to_ns(static_cast<std::int64_t>(bytes[i].start - bytes[i - 1].start));
        EXPECT_GE(gap_ns, 86'900) << "character " << i;
        EXPECT_LT(gap_ns, 88'000) << "character " << i;
    }
}

TEST(Console, SendsTheLowEightBitsOfACharacter) {
    const sim::RunResult run = native::run_board({}, [](sim::Board&) {
        scenario::bring_up();
        sim::report("returned", firmware_fputc(0x141, nullptr));
    });
    EXPECT_EQ(scenario::console(run), "A");
    EXPECT_EQ(run.value("returned"), 0x141);
}

TEST(ErrorHandler, LoopsForEverWithInterruptsStillServed) {
    sim::RunOptions options;
    options.horizon_on_show_clock = 50 * sim::UNITS_PER_MS;
    const sim::RunResult run = native::run_board(options, [](sim::Board& board) {
        scenario::bring_up();
        board.at_finish([] { sim::report("clock", static_cast<std::int64_t>(readLifeClock())); });
        Error_Handler();
    });
    EXPECT_EQ(run.reason, sim::StopReason::Horizon);
    EXPECT_EQ(run.where, "Error_Handler");
    EXPECT_EQ(run.active_exception, 0) << "the main flow, not a handler";
    EXPECT_GE(run.value("clock"), 49) << "the tick goes on";
    EXPECT_EQ(scenario::console(run), "");
}
