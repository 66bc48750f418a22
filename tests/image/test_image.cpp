// Checks of the firmware image as it goes onto the chip: they read the ELF file
// of the chip build, never the sources. Exception numbers and the memory map
// are the STM32F103xB's, as its reference manual gives them.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "elf/elf_image.hpp"
#include "platform/memory_map.hpp"

namespace {

using elf::Section;
using elf::Segment;

constexpr std::uint32_t FLASH_START = platform::memory_map::FLASH.base;
constexpr std::uint32_t FLASH_SIZE = platform::memory_map::FLASH.size;
constexpr std::uint32_t RAM_START = platform::memory_map::SRAM.base;
constexpr std::uint32_t RAM_SIZE = platform::memory_map::SRAM.size;
constexpr std::uint32_t MAIN_STACK_SIZE = 1024;
constexpr int VECTOR_WORDS = 59;

class ChipImage : public testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            image_ = elf::Image::load(LEDSHOW_IMAGE);
        } catch (const std::runtime_error& e) {
            error_ = std::string(e.what()) + ": build it with `make firmware`";
        }
    }

    void SetUp() override { ASSERT_TRUE(image_.has_value()) << error_; }

    const elf::Image& image() const { return *image_; }

    std::uint32_t vector(int exception_number) const {
        return image().word(FLASH_START + 4U * static_cast<std::uint32_t>(exception_number)).value_or(0xDEADBEEF);
    }

private:
    static inline std::optional<elf::Image> image_;
    static inline std::string error_;
};

bool in_flash(std::uint32_t begin, std::uint32_t size) {
    return begin >= FLASH_START && size <= FLASH_SIZE && begin - FLASH_START <= FLASH_SIZE - size;
}

bool in_ram(std::uint32_t begin, std::uint32_t size) {
    return begin >= RAM_START && size <= RAM_SIZE && begin - RAM_START <= RAM_SIZE - size;
}

// ---- Vector table -------------------------------------------------------------

// The handlers the firmware names, by exception number (16 + n for IRQ n).
struct Slot {
    int exception_number;
    const char* handler;
};
constexpr Slot NAMED_SLOTS[] = {
    {1, "Reset_Handler"},
    {2, "NMI_Handler"},
    {3, "HardFault_Handler"},
    {4, "MemManage_Handler"},
    {5, "BusFault_Handler"},
    {6, "UsageFault_Handler"},
    {11, "SVC_Handler"},
    {12, "DebugMon_Handler"},
    {14, "PendSV_Handler"},
    {15, "SysTick_Handler"},
    {16 + 12, "DMA1_Channel2_IRQHandler"},
    {16 + 15, "DMA1_Channel5_IRQHandler"},
    {16 + 17, "DMA1_Channel7_IRQHandler"},
    {16 + 20, "USB_LP_CAN1_RX0_IRQHandler"},
    {16 + 28, "TIM2_IRQHandler"},
};
constexpr int RESERVED_SLOTS[] = {7, 8, 9, 10, 13};

TEST_F(ChipImage, VectorTableIsFiftyNineWordsAtTheStartOfFlash) {
    const Section* table = image().section(".isr_vector");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->address, FLASH_START);
    EXPECT_EQ(table->size, VECTOR_WORDS * 4U);
    const auto reset = image().symbol("Reset_Handler");
    ASSERT_TRUE(reset.has_value());
    EXPECT_EQ(image().entry(), reset->value);
}

TEST_F(ChipImage, EveryNamedHandlerSitsInItsSlot) {
    for (const Slot& slot : NAMED_SLOTS) {
        SCOPED_TRACE(slot.handler);
        const auto handler = image().symbol(slot.handler);
        ASSERT_TRUE(handler.has_value());
        EXPECT_TRUE(handler->function);
        // The symbol of a Thumb function carries bit 0, and so must the vector,
        // or the core faults on entry.
        EXPECT_EQ(vector(slot.exception_number), handler->value);
        EXPECT_EQ(vector(slot.exception_number) & 1U, 1U);
    }
}

TEST_F(ChipImage, ReservedSlotsHoldZeroAndEveryOtherInterruptTheDefaultHandler) {
    const auto fallback = image().symbol("Default_Handler");
    ASSERT_TRUE(fallback.has_value());
    for (int number = 1; number < VECTOR_WORDS; ++number) {
        SCOPED_TRACE("exception " + std::to_string(number));
        const bool named = std::any_of(std::begin(NAMED_SLOTS), std::end(NAMED_SLOTS),
                                       [&](const Slot& s) { return s.exception_number == number; });
        const bool reserved = std::find(std::begin(RESERVED_SLOTS), std::end(RESERVED_SLOTS), number) !=
                              std::end(RESERVED_SLOTS);
        if (reserved) {
            EXPECT_EQ(vector(number), 0U);
        } else if (!named) {
            EXPECT_EQ(vector(number), fallback->value);
        }
    }
}

// ---- Memory -------------------------------------------------------------------

TEST_F(ChipImage, MainStackIsOneKilobyteRightAfterStaticStorage) {
    std::uint32_t static_end = RAM_START;
    for (const elf::Symbol& sym : image().symbols()) {
        if (sym.object && in_ram(sym.address, sym.size)) {
            static_end = std::max(static_end, sym.address + sym.size);
        }
    }
    ASSERT_GT(static_end, RAM_START) << "no static storage found";
    // The stack pointer is kept 8-byte aligned, so the stack starts at the
    // next such address.
    const std::uint32_t stack_bottom = (static_end + 7U) & ~7U;
    const std::uint32_t initial_sp = vector(0);
    EXPECT_EQ(initial_sp, stack_bottom + MAIN_STACK_SIZE);
    EXPECT_EQ(initial_sp % 8U, 0U);
    EXPECT_TRUE(in_ram(stack_bottom, initial_sp - stack_bottom));
}

TEST_F(ChipImage, FitsTheChip) {
    ASSERT_FALSE(image().segments().empty());
    for (const Segment& segment : image().segments()) {
        SCOPED_TRACE(testing::Message() << std::hex << "segment at 0x" << segment.address);
        // Whatever is loaded goes into flash, and whatever runs from RAM fits there.
        if (!segment.bytes.empty()) {
            EXPECT_TRUE(in_flash(segment.load_address, static_cast<std::uint32_t>(segment.bytes.size())));
        }
        if (segment.address >= RAM_START) {
            EXPECT_TRUE(in_ram(segment.address, segment.memory_size));
        } else {
            EXPECT_EQ(segment.address, segment.load_address);
        }
    }
}

TEST_F(ChipImage, LinksNoHeap) {
    constexpr const char* heap_functions[] = {
        "malloc", "free", "calloc", "realloc", "_malloc_r", "_free_r", "_sbrk", "_sbrk_r",
        "_Znwj", "_Znaj", "_ZdlPv", "_ZdaPv", "_ZdlPvj",  // operator new and delete
    };
    for (const char* name : heap_functions) {
        EXPECT_FALSE(image().symbol(name).has_value()) << name;
    }
}

TEST_F(ChipImage, HoldsNoConstructorsToRun) {
    for (const char* name : {".init_array", ".preinit_array", ".ctors"}) {
        const Section* table = image().section(name);
        EXPECT_TRUE(table == nullptr || table->size == 0U) << name;
    }
}

// ---- Idle hint ----------------------------------------------------------------

// Target of a Thumb-2 BL at `address`, if the two halfwords there are one.
std::optional<std::uint32_t> bl_target(std::uint32_t address, std::uint16_t first, std::uint16_t second) {
    if ((first & 0xF800U) != 0xF000U || (second & 0xD000U) != 0xD000U) {
        return std::nullopt;
    }
    const std::uint32_t s = (first >> 10) & 1U;
    const std::uint32_t i1 = ~((second >> 13) ^ s) & 1U;
    const std::uint32_t i2 = ~((second >> 11) ^ s) & 1U;
    std::uint32_t offset = (s << 24) | (i1 << 23) | (i2 << 22) | ((first & 0x3FFU) << 12) | ((second & 0x7FFU) << 1);
    if (s != 0U) {
        offset |= 0xFE000000U;  // sign extension
    }
    return address + 4U + offset;
}

TEST_F(ChipImage, IdleHintIsARealFunctionThatLoopsCall) {
    const auto hint = image().symbol("platform_idle_hint");
    ASSERT_TRUE(hint.has_value());
    EXPECT_TRUE(hint->function);
    EXPECT_GT(hint->size, 0U);

    const Section* text = image().section(".text");
    ASSERT_NE(text, nullptr);
    const std::uint32_t entry = hint->address;
    int calls = 0;
    for (std::size_t at = 0; at + 4 <= text->bytes.size(); at += 2) {
        const auto first = static_cast<std::uint16_t>(text->bytes[at] | (text->bytes[at + 1] << 8));
        const auto second = static_cast<std::uint16_t>(text->bytes[at + 2] | (text->bytes[at + 3] << 8));
        if (bl_target(text->address + static_cast<std::uint32_t>(at), first, second) == entry) {
            ++calls;
        }
    }
    EXPECT_GT(calls, 0) << "no call to the idle hint is left in the image";
}

}  // namespace
