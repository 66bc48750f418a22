// The bus as the core meets it: an unaligned access to a peripheral reaches
// it as aligned transfers, and none reaches the core's private peripheral bus.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "sim/bus.hpp"

namespace {

// A block that keeps its bytes and the transfers that reached it.
class Recorder : public sim::Device {
public:
    struct Transfer {
        std::uint32_t offset;
        unsigned size;
        bool operator==(const Transfer&) const = default;
    };

    Recorder() {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(i);
        }
    }
    std::uint32_t read(std::uint32_t offset, unsigned size) override {
        transfers.push_back({offset, size});
        std::uint32_t value = 0;
        std::memcpy(&value, &bytes.at(offset), size);
        return value;
    }
    void write(std::uint32_t offset, unsigned size, std::uint32_t value) override {
        transfers.push_back({offset, size});
        std::memcpy(&bytes.at(offset), &value, size);
    }

    std::array<std::uint8_t, 0x400> bytes{};
    std::vector<Transfer> transfers;
};

constexpr std::uint32_t FIRST = 0x40000000;   // two peripheral blocks, back to back
constexpr std::uint32_t SECOND = 0x40000400;  // and nothing from 0x40000800
constexpr std::uint32_t CORE = 0xE000E100;    // a block on the private peripheral bus

class CoreAccess : public ::testing::Test {
protected:
    CoreAccess() {
        bus.map(FIRST, 0x400, first);
        bus.map(SECOND, 0x400, second);
        bus.map(CORE, 0x400, core);
        bus.report_to(sim::Reporter{findings, scheduler});
    }

    sim::Scheduler scheduler;
    sim::Findings findings;
    sim::Bus bus;
    Recorder first;
    Recorder second;
    Recorder core;
};

struct SplitCase {
    std::uint32_t offset;
    unsigned size;
    std::vector<Recorder::Transfer> transfers;
};

// Cortex-M3 TRM 3.4.2: the bus interface turns each unaligned load or store
// into aligned transfers; a word that is not at a halfword boundary as a
// byte, a halfword and a byte.
const SplitCase SPLITS[] = {
    {0x10, 4, {{0x10, 4}}},
    {0x12, 2, {{0x12, 2}}},
    {0x11, 2, {{0x11, 1}, {0x12, 1}}},
    {0x13, 2, {{0x13, 1}, {0x14, 1}}},
    {0x12, 4, {{0x12, 2}, {0x14, 2}}},
    {0x11, 4, {{0x11, 1}, {0x12, 2}, {0x14, 1}}},
    {0x13, 4, {{0x13, 1}, {0x14, 2}, {0x16, 1}}},
};

TEST_F(CoreAccess, AnUnalignedAccessReachesThePeripheralAsAlignedTransfers) {
    for (const SplitCase& c : SPLITS) {
        first.transfers.clear();
        std::uint32_t value = 0;
        ASSERT_TRUE(bus.core_read(FIRST + c.offset, c.size, value)) << c.offset;
        EXPECT_EQ(first.transfers, c.transfers) << "read of " << c.size << " at " << c.offset;
        std::uint32_t expected = 0;
        std::memcpy(&expected, &first.bytes.at(c.offset), c.size);
        EXPECT_EQ(value, expected) << "read of " << c.size << " at " << c.offset;

        first.transfers.clear();
        const std::uint32_t written = c.size == 4 ? 0xA1B2C3D4U : 0xE5F6U;
        ASSERT_TRUE(bus.core_write(FIRST + c.offset, c.size, written)) << c.offset;
        EXPECT_EQ(first.transfers, c.transfers) << "write of " << c.size << " at " << c.offset;
        std::uint32_t landed = 0;
        std::memcpy(&landed, &first.bytes.at(c.offset), c.size);
        EXPECT_EQ(landed, written) << "write of " << c.size << " at " << c.offset;
    }
    EXPECT_TRUE(findings.empty());
}

// Each transfer is decoded on its own: a word across two blocks reaches
// both, and one whose last part meets nothing is a bus error.
TEST_F(CoreAccess, EachTransferFindsItsOwnBlock) {
    std::uint32_t value = 0;
    ASSERT_TRUE(bus.core_read(SECOND - 2, 4, value));
    EXPECT_EQ(first.transfers, (std::vector<Recorder::Transfer>{{0x3FE, 2}}));
    EXPECT_EQ(second.transfers, (std::vector<Recorder::Transfer>{{0x000, 2}}));
    EXPECT_EQ(value, 0x0100FFFEU);
    EXPECT_FALSE(bus.core_write(SECOND + 0x3FF, 2, 0xBEEF)) << "the second byte lies where nothing answers";
    EXPECT_EQ(second.bytes[0x3FF], 0xEF) << "the first transfer went out before the error";
}

TEST_F(CoreAccess, ThePrivatePeripheralBusTakesNoUnalignedAccess) {
    std::uint32_t value = 0xFFFFFFFF;
    EXPECT_TRUE(bus.core_read(CORE + 1, 4, value));
    EXPECT_EQ(value, 0U);
    EXPECT_TRUE(bus.core_write(CORE + 2, 4, 0x12345678));
    EXPECT_TRUE(bus.core_write(CORE + 3, 2, 0x1234));
    EXPECT_TRUE(core.transfers.empty()) << "no register reached";
    ASSERT_EQ(findings.count(), 3U);
    EXPECT_EQ(findings.kept()[0].what,
              "unaligned word read at 0xE000E101: the core's private peripheral bus takes no unaligned access");
    EXPECT_NE(findings.kept()[2].what.find("halfword write at 0xE000E103"), std::string::npos);
    // Aligned, the same bus takes every size.
    EXPECT_TRUE(bus.core_read(CORE + 2, 2, value));
    EXPECT_EQ(core.transfers.size(), 1U);
}

// Memory takes an unaligned access as addressed.
TEST_F(CoreAccess, MemoryIsNotSplit) {
    std::array<std::uint8_t, 16> ram{1, 2, 3, 4, 5, 6, 7, 8};
    bus.add_memory(0x20000000, ram.size(), true, ram.data());
    std::uint32_t value = 0;
    ASSERT_TRUE(bus.core_read(0x20000001, 4, value));
    EXPECT_EQ(value, 0x05040302U);
    EXPECT_TRUE(findings.empty());
}

}  // namespace
