// TIM2 clocking three DMA streams onto GPIOB, as the LED driver does: the
// steady stream run in short (Timer::set_steady_runs), whole periods at
// once where it can, against the same stream taken event by event. Every
// register and every pin change must agree, whatever splits the run: a
// flag, an interrupt, an error, a clock gate, a register written between
// two stops, requests of one instant, streams to two ports, another
// source's events, open-drain lines.
#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "model_board.hpp"

namespace {

using model::address_of;
using sim::Time;

constexpr std::uint32_t TIM2 = 0x40000000;
constexpr std::uint32_t TIM2_CR1 = TIM2 + 0x00, TIM2_DIER = TIM2 + 0x0C, TIM2_SR = TIM2 + 0x10,
                        TIM2_CNT = TIM2 + 0x24, TIM2_PSC = TIM2 + 0x28, TIM2_ARR = TIM2 + 0x2C;
constexpr std::uint32_t TIM2_CCR(unsigned ch) { return TIM2 + 0x34 + 4 * (ch - 1); }
constexpr std::uint32_t UDE = 1U << 8, CC1DE = 1U << 9, CC2DE = 1U << 10, CC4DE = 1U << 12;

constexpr std::uint32_t DMA1 = 0x40020000;
constexpr std::uint32_t DMA_ISR = DMA1;
constexpr std::uint32_t CCR(unsigned ch) { return DMA1 + 0x08 + 20 * (ch - 1); }
constexpr std::uint32_t CNDTR(unsigned ch) { return CCR(ch) + 0x4; }
constexpr std::uint32_t CPAR(unsigned ch) { return CCR(ch) + 0x8; }
constexpr std::uint32_t CMAR(unsigned ch) { return CCR(ch) + 0xC; }
constexpr std::uint32_t EN = 1U << 0, TCIE = 1U << 1, HTIE = 1U << 2, DIR = 1U << 4, CIRC = 1U << 5,
                        MINC = 1U << 7, HALFWORDS = (1U << 8) | (1U << 10);
constexpr std::uint32_t PL(unsigned level) { return level << 12; }

constexpr std::uint32_t GPIOA = 0x40010800;
constexpr std::uint32_t GPIOA_CRL = GPIOA, GPIOA_ODR = GPIOA + 0x0C;
constexpr std::uint32_t GPIOB = 0x40010C00;
constexpr std::uint32_t GPIOB_CRL = GPIOB, GPIOB_CRH = GPIOB + 0x04, GPIOB_ODR = GPIOB + 0x0C;
constexpr std::uint32_t IOPBEN = 1U << 3;
constexpr std::uint32_t NVIC_ISER0 = 0xE000E100, NVIC_ISPR0 = 0xE000E200;
constexpr std::uint32_t SYST_CSR = 0xE000E010, SYST_RVR = 0xE000E014;
constexpr std::uint32_t OPEN_DRAIN_OUTPUTS = 0x77777777;

// The streams' words: every line high, the data, every line low.
const std::uint16_t high_word = 0xFFFF;
const std::uint16_t low_word = 0x0000;
std::array<std::uint16_t, 96> data_words = [] {
    std::array<std::uint16_t, 96> words{};
    for (std::size_t i = 0; i < words.size(); ++i) {
        words[i] = static_cast<std::uint16_t>(0x9E37U * (i + 1));
    }
    return words;
}();

// What the test can see of the board at one moment.
struct Snapshot {
    Time now;
    std::vector<std::uint32_t> registers;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

struct Case {
    const char* name;
    std::uint32_t count;        // each stream's CNDTR
    std::uint32_t extra_ccr;    // on every stream's CCR
    std::uint32_t ccr2;         // TIM2's CCR2 (the low stream's compare)
    // Done between two pieces of the run, by the piece's number (from 0).
    std::function<void(sim::Board&, unsigned)> between;
    std::uint32_t data_target = GPIOB_ODR;  // where the data stream goes
    bool whole_periods = true;               // whether some periods run at once
    std::uint32_t gpiob_configuration = 0x33333333;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class SteadyStream : public model::ModelBoard, public ::testing::WithParamInterface<Case> {
protected:
    // Sets the stream up as the LED driver does, runs it in uneven pieces and
    // takes a snapshot after each: the snapshots and the record of GPIOB.
    std::vector<Snapshot> play(bool steady_runs) {
        const Case& c = GetParam();
        board.tim2.set_steady_runs(steady_runs);
        write(GPIOB_CRL, c.gpiob_configuration);
        write(GPIOB_CRH, c.gpiob_configuration);
        write(GPIOA_CRL, 0x33333333);
        program(2, GPIOB_ODR, address_of(&high_word), 0);
        program(5, c.data_target, address_of(data_words.data()), MINC);
        program(7, GPIOB_ODR, address_of(&low_word), 0);
        write(NVIC_ISER0, ~0U);
        write(TIM2_PSC, 2);
        write(TIM2_ARR, 29);
        write(TIM2_CCR(1), 9);
        write(TIM2_CCR(2), c.ccr2);
        write(TIM2_DIER, UDE | CC1DE | CC2DE);
        write(TIM2_CNT, 29);
        write(TIM2_CR1, 1);
        std::vector<Snapshot> snapshots;
        for (unsigned piece = 0; piece < 12; ++piece) {
            run_for(1000 + 777 * piece);
            std::vector<std::uint32_t> registers;
            for (const std::uint32_t address : {DMA_ISR, CNDTR(2), CNDTR(5), CNDTR(7), CCR(2), CCR(5), CCR(7),
                                                TIM2_SR, TIM2_CNT, GPIOA_ODR, GPIOB_ODR, NVIC_ISPR0}) {
                std::uint32_t value = 0;
                EXPECT_TRUE(board.bus.peek(address, 4, value));
                registers.push_back(value);
            }
            snapshots.push_back({board.now(), registers});
            if (c.between) {
                c.between(board, piece);
            }
        }
        return snapshots;
    }

    void program(unsigned ch, std::uint32_t to, std::uint32_t from, std::uint32_t step) {
        const Case& c = GetParam();
        write(CNDTR(ch), c.count);
        write(CPAR(ch), to);
        write(CMAR(ch), from);
        write(CCR(ch), DIR | HALFWORDS | step | c.extra_ccr | EN);
    }

};

// The same test on two fresh boards: the steady path taken, and not.
class SteadyStreamShort : public SteadyStream {
    void TestBody() override {}

public:
    std::vector<Snapshot> run() { return play(true); }
    const sim::Board& played() const { return board; }
};

TEST_P(SteadyStream, RunsInShortAsEventByEvent) {
    const std::vector<Snapshot> step_by_step = play(false);
    EXPECT_EQ(board.tim2.steady_stops(), 0U);

    SteadyStreamShort in_short;
    const std::vector<Snapshot> carried = in_short.run();
    EXPECT_GT(in_short.played().tim2.steady_stops(), 0U) << "the run never went in short";
    if (GetParam().whole_periods) {
        EXPECT_GT(in_short.played().tim2.steady_periods(), 0U) << "no period ran whole";
    } else {
        EXPECT_EQ(in_short.played().tim2.steady_periods(), 0U);
    }

    ASSERT_EQ(carried.size(), step_by_step.size());
    for (std::size_t i = 0; i < carried.size(); ++i) {
        EXPECT_EQ(carried[i], step_by_step[i]) << "after piece " << i;
    }
    for (const sim::Port port : {sim::PORT_A, sim::PORT_B}) {
        const sim::PortTrace& pins = board.analyser.trace().ports[port];
        const sim::PortTrace& carried_pins = in_short.played().analyser.trace().ports[port];
        ASSERT_EQ(carried_pins.size(), pins.size()) << "port " << port;
        if (port == sim::PORT_B || GetParam().data_target == GPIOA_ODR) {
            EXPECT_GT(pins.size(), 50U) << "port " << port;
        }
        for (std::size_t i = 0; i < pins.size(); ++i) {
            ASSERT_TRUE(carried_pins[i].time == pins[i].time && carried_pins[i].levels == pins[i].levels &&
                        carried_pins[i].driven == pins[i].driven)
                << "port " << port << " pin change " << i << " at " << pins[i].time;
        }
    }
    EXPECT_EQ(in_short.played().findings.count(), board.findings.count());
}

const Case CASES[] = {
    {"plain", 40, 0, 19, nullptr},
    {"circular_with_interrupts", 24, CIRC | TCIE | HTIE, 19, nullptr},
    // CC1 and CC2 at one count: each stop's two stores go the general way.
    {"one_instant_by_priority", 40, CIRC, 9,
     [](sim::Board& board, unsigned piece) {
         if (piece == 1) {
             // The low stream at the data's compare and above its priority.
             board.bus.write(CCR(7), 4, DIR | HALFWORDS | PL(3) | CIRC | EN);
         }
     },
     GPIOB_ODR, false},
    {"bus_error", 64, CIRC,
     19, [](sim::Board& board, unsigned piece) {
         if (piece == 0) {  // armed when the channel is next enabled
             board.dma.inject_bus_error(5, 7);
             board.bus.write(CCR(5), 4, board.dma.ccr(5) & ~EN);
             board.bus.write(CCR(5), 4, board.dma.ccr(5) | EN);
         }
     },
     GPIOB_ODR, false},  // the errored channel's request stays held
    {"clock_gate_off_and_on", 64, CIRC, 19,
     [](sim::Board& board, unsigned piece) {
         std::uint32_t apb2 = 0;
         board.bus.read(model::RCC_APB2ENR, 4, apb2);
         if (piece == 2 || piece == 4) {
             board.bus.write(model::RCC_APB2ENR, 4, piece == 2 ? apb2 & ~IOPBEN : apb2 | IOPBEN);
         }
     }},
    {"registers_written_between_stops", 64, CIRC, 19,
     [](sim::Board& board, unsigned piece) {
         if (piece == 3) {
             board.bus.write(TIM2_CCR(1), 4, 14);  // no preload: the next period's stops move
         }
         if (piece == 5) {
             board.bus.write(TIM2_SR, 4, 0);  // the flags fall and rise again
             board.bus.write(TIM2_DIER, 4, UDE | CC1DE | CC2DE | CC4DE);
             board.bus.write(TIM2_CCR(4), 4, 19);  // CC2 and CC4 on one channel at once
         }
         if (piece == 7) {
             board.bus.write(TIM2_DIER, 4, UDE | CC2DE);  // the data stream's request withdrawn
         }
     }},
    // The stops alternate between the ports: each port's changes keep their order and times.
    {"data_to_another_port", 64, CIRC, 19, nullptr, GPIOA_ODR, false},
    // SysTick's events fall between the stops, every 701 core cycles (some 8 periods of TIM2 on the
    // 8 MHz clock): runs of whole periods end before each.
    {"another_source_due_inside", 400, CIRC, 19,
     [](sim::Board& board, unsigned piece) {
         if (piece == 0) {
             board.bus.write(SYST_RVR, 4, 700);
             board.bus.write(SYST_CSR, 4, 0x5);  // the core's clock, no interrupt
         }
     }},
    // Open-drain lines are driven only while low: the port takes each store on its own.
    {"open_drain_lines", 64, CIRC, 19, nullptr, GPIOB_ODR, true, OPEN_DRAIN_OUTPUTS},
};

std::string case_name(const ::testing::TestParamInfo<Case>& c) { return c.param.name; }

INSTANTIATE_TEST_SUITE_P(Streams, SteadyStream, ::testing::ValuesIn(CASES), case_name);

}  // namespace
