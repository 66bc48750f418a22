// The register declaration on a small model of its own, over USART2's
// layout (its SR holds read-only, rc_w0 and reserved bits side by side):
// stores by each field's access kind, and the findings that follow from the
// declaration alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/register_map.hpp"

namespace {

namespace usart = sim::chip::USART2;

struct Toy {
    std::uint32_t sr = 0, dr = 0, brr = 0, cr1 = 0, cr2 = 0, cr3[1] = {};
    std::vector<std::uint32_t> handled;  // old value and word of each CR1 write
    void cr1_written(std::uint32_t old_value, std::uint32_t word) { handled = {old_value, word}; }
    std::uint32_t dr_read() const { return 0x1A5; }
    std::uint32_t cr2_peek() const { return cr2 | 0x80000000U; }
};

constexpr sim::RegisterDecl<Toy> reg(std::uint32_t offset) { return {usart::BLOCK, offset}; }

constexpr sim::RegisterMap TOY_MAP{
    usart::BLOCK,
    {
        reg(usart::SR::OFFSET).in<&Toy::sr>(),
        reg(usart::DR::OFFSET).in<&Toy::dr>().reads(&Toy::dr_read).write_not_modelled("transfers are not modelled"),
        reg(usart::BRR::OFFSET).in<&Toy::brr>(),
        reg(usart::CR1::OFFSET).in<&Toy::cr1>().then(&Toy::cr1_written).unimplemented(usart::CR1::M, usart::CR1::PCE),
        reg(usart::CR2::OFFSET).in<&Toy::cr2>().peeks(&Toy::cr2_peek),
        reg(usart::CR3::OFFSET).in<&Toy::cr3, 0>(),
        reg(usart::GTPR::OFFSET).not_modelled("smartcards are not modelled"),
    },
};

// The table is checked and indexed when it compiles.
static_assert(TOY_MAP.at(usart::CR1::OFFSET + 2)->reference().offset == usart::CR1::OFFSET);
static_assert(TOY_MAP.at(usart::GTPR::OFFSET + 4) == nullptr);
static_assert(TOY_MAP.at(0x3FC) == nullptr && TOY_MAP.at(0x400) == nullptr);
static_assert(TOY_MAP.at(usart::CR1::OFFSET)->unimplemented_bits() == (usart::CR1::M.mask | usart::CR1::PCE.mask));

class RegisterMap : public ::testing::Test {
protected:
    RegisterMap() : report(findings, scheduler) { TOY_MAP.reset(toy); }

    void write(std::uint32_t offset, std::uint32_t value, unsigned size = 4) {
        TOY_MAP.write(toy, report, "TOY", offset, size, value);
    }
    std::uint32_t read(std::uint32_t offset, unsigned size = 4) { return TOY_MAP.read(toy, report, "TOY", offset, size); }
    std::string texts() const {
        std::string all;
        for (const sim::Finding& f : findings.kept()) {
            all += f.what + "\n";
        }
        return all;
    }

    sim::Scheduler scheduler;
    sim::Findings findings;
    sim::Reporter report;
    Toy toy;
};

// rw bits take the word, rc_w0 flags clear only where 0 is written,
// read-only and reserved bits keep what the model holds; a register with
// a handler is stored before the handler sees the value it had.
TEST_F(RegisterMap, AWriteStoresByEachFieldsAccessKind) {
    EXPECT_EQ(toy.sr, usart::SR::RESET) << "reset from the reference";
    toy.sr = 0x3FF;  // every flag up, read-only ones too
    write(usart::SR::OFFSET, ~usart::SR::TC.mask);
    EXPECT_EQ(toy.sr, 0x3FFU & ~usart::SR::TC.mask);
    write(usart::SR::OFFSET, 0);
    EXPECT_EQ(toy.sr, usart::SR::PE.mask | usart::SR::FE.mask | usart::SR::NE.mask | usart::SR::ORE.mask |
                          usart::SR::IDLE.mask | usart::SR::TXE.mask);

    write(usart::BRR::OFFSET, 0xFFFFFFFF);
    EXPECT_EQ(toy.brr, usart::BRR::WRITABLE);
    write(usart::CR3::OFFSET, 0xFFFFFFFF);
    EXPECT_EQ(toy.cr3[0], usart::CR3::WRITABLE) << "an array element as the home";

    toy.cr1 = usart::CR1::UE.mask;
    write(usart::CR1::OFFSET, 0xFFFF0008);
    EXPECT_EQ(toy.cr1, usart::CR1::TE.mask);
    EXPECT_EQ(toy.handled, (std::vector<std::uint32_t>{usart::CR1::UE.mask, 0xFFFF0008U}));
    EXPECT_EQ(texts(), "");
}

TEST_F(RegisterMap, AReadReturnsTheDeclaredValueAndAPeekHasNoFinding) {
    toy.dr = 0x42;
    EXPECT_EQ(read(usart::DR::OFFSET), 0x1A5U) << "the value read, not the stored one";
    EXPECT_EQ(read(usart::DR::OFFSET + 1, 1), 0x01U) << "a byte lane of it";
    toy.cr2 = 0x20;
    EXPECT_EQ(read(usart::CR2::OFFSET), 0x20U);
    EXPECT_EQ(TOY_MAP.peek(toy, usart::CR2::OFFSET, 4), 0x80000020U) << "a peek of its own";
    EXPECT_EQ(TOY_MAP.peek(toy, usart::DR::OFFSET, 4), 0x1A5U) << "else what a read returns";
    EXPECT_EQ(TOY_MAP.peek(toy, usart::GTPR::OFFSET, 4), 0U);
    EXPECT_EQ(TOY_MAP.peek(toy, 0x40, 4), 0U);
    EXPECT_EQ(texts(), "");
}

// Every finding named from the declaration: the block as the instance calls
// it, the register and the field from the reference.
TEST_F(RegisterMap, FindingsFollowFromTheDeclaration) {
    struct Case {
        bool is_write;
        std::uint32_t offset;
        unsigned size;
        std::uint32_t value;
        const char* finding;
    };
    const Case cases[] = {
        {false, 0x1C, 4, 0, "TOY offset 0x1C: read where the board models no register\n"},
        {true, 0x1E, 2, 1, "TOY offset 0x1C: written where the board models no register\n"},
        {false, usart::GTPR::OFFSET, 4, 0, "TOY.GTPR: read; smartcards are not modelled\n"},
        {true, usart::GTPR::OFFSET, 4, 1, "TOY.GTPR: written, but smartcards are not modelled\n"},
        {true, usart::CR1::OFFSET, 4, usart::CR1::M.mask | usart::CR1::UE.mask,
         "TOY.CR1.M: set, but it is not modelled\n"},
        {true, usart::CR1::OFFSET, 4, usart::CR1::PCE.mask | usart::CR1::M.mask,
         "TOY.CR1.PCE: set, but it is not modelled\nTOY.CR1.M: set, but it is not modelled\n"},
        {true, usart::DR::OFFSET, 4, 0x55, "TOY.DR: written, but transfers are not modelled\n"},
        {true, usart::BRR::OFFSET + 1, 1, 0x12,
         "TOY.BRR: byte write at offset 0x09 reaches the whole register, its data repeated in every byte lane by "
         "the APB bridge\n"},
    };
    for (const Case& c : cases) {
        findings = {};
        if (c.is_write) {
            write(c.offset, c.value, c.size);
        } else {
            read(c.offset, c.size);
        }
        EXPECT_EQ(texts(), c.finding) << std::hex << c.offset;
    }
    EXPECT_EQ(toy.brr, 0x1212U) << "the widened write lands repeated in both bytes";
    EXPECT_EQ(toy.dr, 0x55U) << "kept, though not acted on";
}

}  // namespace

// The same declaration over a block of the core's private peripheral bus:
// a narrow write reaches only its own byte lanes, and the NVIC's priorities,
// one register of eleven words, are read and written through functions told
// which word and which lanes.
namespace {

namespace nvic = sim::chip::NVIC;

struct LaneToy {
    std::uint32_t iser0 = 0;
    std::uint32_t icer0_written = 0;
    std::uint8_t priorities[44] = {};
    std::vector<sim::LaneWrite> priority_writes;
    void icer0_handled(std::uint32_t /*old_value*/, std::uint32_t word) { icer0_written = word; }
    std::uint32_t priority_word(std::uint32_t offset) const {
        std::uint32_t word = 0;
        for (unsigned b = 0; b < 4; ++b) {
            word |= std::uint32_t{priorities[offset - nvic::IP::OFFSET + b]} << (8 * b);
        }
        return word;
    }
    void priorities_written(const sim::LaneWrite& w) {
        priority_writes.push_back(w);
        for (unsigned b = 0; b < 4; ++b) {
            if ((w.lanes >> (8 * b) & 0xFFU) != 0U) {
                priorities[w.offset - nvic::IP::OFFSET + b] = static_cast<std::uint8_t>(w.value >> (8 * b));
            }
        }
    }
};

constexpr sim::RegisterDecl<LaneToy> lane_reg(std::uint32_t offset) { return {nvic::BLOCK, offset}; }

constexpr sim::RegisterMap LANE_MAP{
    nvic::BLOCK,
    {
        lane_reg(nvic::ISER0::OFFSET).in<&LaneToy::iser0>(),
        lane_reg(nvic::ISER1::OFFSET),
        lane_reg(nvic::ICER0::OFFSET).then(&LaneToy::icer0_handled),
        lane_reg(nvic::ICER1::OFFSET),
        lane_reg(nvic::ISPR0::OFFSET),
        lane_reg(nvic::ISPR1::OFFSET),
        lane_reg(nvic::ICPR0::OFFSET),
        lane_reg(nvic::ICPR1::OFFSET),
        lane_reg(nvic::IABR0::OFFSET),
        lane_reg(nvic::IABR1::OFFSET),
        lane_reg(nvic::IP::OFFSET).reads(&LaneToy::priority_word).then(&LaneToy::priorities_written),
        lane_reg(nvic::STIR::OFFSET),
    },
};

// Every word of the 43 priority bytes is the one register; the word past it is none.
static_assert(LANE_MAP.at(nvic::IP::OFFSET + 42) == LANE_MAP.at(nvic::IP::OFFSET));
static_assert(LANE_MAP.at(nvic::IP::OFFSET + 44) == nullptr);

class LaneMap : public ::testing::Test {
protected:
    LaneMap() : report(findings, scheduler) {}
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) {
        LANE_MAP.write(toy, report, "LANES", offset, size, value);
    }

    sim::Scheduler scheduler;
    sim::Findings findings;
    sim::Reporter report;
    LaneToy toy;
};

TEST_F(LaneMap, ANarrowWriteReachesOnlyItsOwnLanes) {
    toy.iser0 = 0x11223344;
    write(nvic::ISER0::OFFSET + 2, 1, 0xAA);
    EXPECT_EQ(toy.iser0, 0x11AA3344U) << "the other bytes keep what they held";
    write(nvic::ISER0::OFFSET + 2, 2, 0xBBCC);
    EXPECT_EQ(toy.iser0, 0xBBCC3344U);
    write(nvic::ICER0::OFFSET + 2, 2, 0x8001);
    EXPECT_EQ(toy.icer0_written, 0x80010000U) << "a handler sees the data in its lanes, 0 in the others";
    EXPECT_TRUE(findings.empty()) << "no bridge widens the write: no finding";
}

TEST_F(LaneMap, ARegisterOfSeveralWordsIsToldTheWordAndTheLanes) {
    write(nvic::IP::OFFSET + 41, 1, 0x5A);
    ASSERT_EQ(toy.priority_writes.size(), 1U);
    const sim::LaneWrite& w = toy.priority_writes[0];
    EXPECT_EQ(w.offset, nvic::IP::OFFSET + 40);
    EXPECT_EQ(w.word, 10U);
    EXPECT_EQ(w.lanes, 0xFF00U);
    EXPECT_EQ(w.value, 0x5A00U);
    write(nvic::IP::OFFSET + 4, 4, 0x40302010);
    EXPECT_EQ(LANE_MAP.read(toy, report, "LANES", nvic::IP::OFFSET + 4, 4), 0x40302010U);
    EXPECT_EQ(LANE_MAP.read(toy, report, "LANES", nvic::IP::OFFSET + 41, 1), 0x5AU) << "a byte of word 10";
    EXPECT_EQ(LANE_MAP.peek(toy, nvic::IP::OFFSET + 6, 2), 0x4030U);
    EXPECT_TRUE(findings.empty());
}

}  // namespace
