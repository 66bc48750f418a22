// The firmware's drawing and encoding, with any arguments, on one virtual
// board: nothing is written outside the frame buffer (the sanitizer's
// watch), positions 23..29 are written only by the direct pixel and row
// calls, and every call comes back (a firmware that waits for ever stops the
// board, which aborts here).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "drawing.hpp"
#include "global.hpp"
#include "main.hpp"
#include "platform/vector_table.hpp"
#include "native/native_cpu.hpp"
#include "sim/board.hpp"

namespace {

// Slots of positions 23..29: what only the direct calls may change.
constexpr unsigned FIRST_HIDDEN_SLOT = 23 * BITS_PER_LED;

// One board for the whole run, brought up once: the firmware's globals exist
// once per process. Nothing here reads the LED pins, so their record is
// streamed away as it is made instead of growing with every frame.
sim::Board& brought_up_board() {
    static sim::Board board;
    static native::NativeCpu cpu(board);
    static const bool up = [] {
        board.analyser.stream(sim::PORT_B, [](std::span<const sim::PinSample>) {});
        cpu.set_vectors(vector_table.handlers);
        board.control.set_horizon(sim::NEVER);
        board.control.set_stop_handler([](sim::StopReason reason, const std::string& where) {
            std::fprintf(stderr, "the board stopped (%s) in %s: a call never came back\n", sim::to_string(reason),
                         where.c_str());
            std::abort();
        });
        native::activate(cpu);
        bringUpBoard();
        return true;
    }();
    static_cast<void>(up);
    return board;
}

class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    std::uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::int32_t i32() { return static_cast<std::int32_t>(static_cast<std::uint32_t>(u16()) | (std::uint32_t{u16()} << 16)); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    brought_up_board();
    Bytes in(data, size);
    for (unsigned calls = 0; !in.empty() && calls < 16; ++calls) {
        std::uint16_t hidden[FRAME_SLOTS - FIRST_HIDDEN_SLOT];
        std::memcpy(hidden, &WS2812_IO_framedata[FIRST_HIDDEN_SLOT], sizeof hidden);
        bool direct = false;
        switch (in.u8() % 10) {
        case 0: {
            const std::uint8_t row = in.u8();
            const std::uint16_t column = in.u16();
            waitForTransmitter();
            WS2812_framedata_setPixel(row, column, in.u8(), in.u8(), in.u8());
            direct = true;
            break;
        }
        case 1: {
            const std::uint8_t row = in.u8();
            const std::uint16_t columns = in.u16();
            waitForTransmitter();
            WS2812_framedata_setRow(row, columns, in.u8(), in.u8(), in.u8());
            direct = true;
            break;
        }
        case 2: {
            const std::uint8_t row = in.u8();
            const std::uint16_t x1 = in.u16();
            drawHorLine(row, x1, in.u16());
            break;
        }
        case 3: {
            const std::uint8_t column = in.u8();
            const std::uint16_t y1 = in.u16();
            drawVerLine(column, y1, in.u16());
            break;
        }
        case 4: drawBigHeart(in.i32()); break;
        case 5: drawMiddleHeart(in.i32()); break;
        case 6: drawSmallHeart(in.i32()); break;
        case 7: {
            const std::uint8_t red = in.u8();
            const std::uint8_t green = in.u8();
            drawInvertedQuestion(red, green, in.u8());
            break;
        }
        case 8: drawNormalQuestion(); break;
        default: clearScreen(); break;
        }
        waitForTransmitter();
        if (!direct && std::memcmp(hidden, &WS2812_IO_framedata[FIRST_HIDDEN_SLOT], sizeof hidden) != 0) {
            std::fprintf(stderr, "a drawing call wrote to positions 23..29\n");
            std::abort();
        }
    }
    return 0;
}
