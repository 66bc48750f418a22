// Our register definitions, which the firmware and the virtual board share,
// checked against an independent register map of the chip: a wrong offset or
// bit would otherwise fool both sides alike.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/hal.hpp"
#include "register_catalog.hpp"
#include "native/run.hpp"
#include "sim/stm32f103_wiring.hpp"

using nlohmann::json;

namespace {

// Parsed once, on the first call, and kept until the process ends, so the references into it that
// the helpers and tests hold stay valid. Parsing an unopened or malformed file throws, which fails
// the test that called.
const json& reference() {
    static const json map = [] {
        std::ifstream in(LEDSHOW_REGISTER_MAP);
        return json::parse(in);
    }();
    return map;
}

// Expects the reference's number as a hex string, with or without 0x. A plain JSON number in its
// place would throw in get<std::string>() instead of being read wrongly.
std::uint32_t number(const json& value) { return static_cast<std::uint32_t>(std::stoul(value.get<std::string>(), nullptr, 16)); }

// Looked up with at(), so a block name unknown to the reference throws and fails the test rather
// than yielding an empty entry.
const json& peripheral(const std::string& name) { return reference().at("peripherals").at(name); }

// The offset counts from the block's base; callers that need an address add the base themselves.
std::uint32_t offset_of(const std::string& block, const std::string& reg) {
    return number(peripheral(block).at("registers").at(reg).at("offset"));
}

// A bit is a position, a field is [position, width]: both as a mask.
std::uint32_t mask_of(const json& bits) {
    // A bare number is one bit's position: 5 gives 0x20.
    if (bits.is_number()) {
        return 1U << bits.get<unsigned>();
    }
    const unsigned pos = bits[0].get<unsigned>();
    const unsigned width = bits[1].get<unsigned>();
    // [4, 2] gives (1 << 2) - 1 = 3, shifted to 0x30. Shifting a 32-bit value by 32 is undefined,
    // so a full-width field starts from 0U, and 0U - 1U wraps to 0xFFFFFFFF.
    return ((width >= 32 ? 0U : (1U << width)) - 1U) << pos;
}

// For a field this is its lowest bit, which is the shift that a _Pos constant holds.
unsigned position_of(const json& bits) { return bits.is_number() ? bits.get<unsigned>() : bits[0].get<unsigned>(); }

// Which block of the reference each of our structs describes.
const std::map<std::string, std::vector<std::string>> blocks_of_struct = {
    {"TIM_TypeDef", {"TIM2"}},       {"DMA_TypeDef", {"DMA1"}},   {"GPIO_TypeDef", {"GPIOA", "GPIOB", "GPIOC", "GPIOD"}},
    {"AFIO_TypeDef", {"AFIO"}},      {"RCC_TypeDef", {"RCC"}},    {"FLASH_TypeDef", {"FLASH"}},
    {"USART_TypeDef", {"USART2"}},   {"SPI_TypeDef", {"SPI1"}},   {"SysTick_Type", {"SysTick"}},
    {"NVIC_Type", {"NVIC"}},         {"SCB_Type", {"SCB"}},       {"DWT_Type", {"DWT"}},
    {"CoreDebug_Type", {"CoreDebug"}},
};

// The reference names an array's registers NAME0.. or NAME1..; IP is one entry.
std::vector<std::string> register_names(const std::string& block, const CatalogMember& member) {
    const json& regs = peripheral(block).at("registers");
    const std::string name(member.name);
    // A plain register has size equal to element_size and so a count of 1. An array that the
    // reference lists under its bare name also returns that one name, and then only its start is
    // compared.
    const std::size_t count = member.size / member.element_size;
    if (count == 1 || regs.contains(name)) {
        return {name};
    }
    // Probes for NAME0 to learn where the numbering starts. With four elements and no NAME0 the
    // result is NAME1 to NAME4. If neither form exists, the made-up names fail the caller's
    // contains() check, which prints them.
    const int first = regs.contains(name + "0") ? 0 : 1;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        names.push_back(name + std::to_string(first + static_cast<int>(i)));
    }
    return names;
}

}  // namespace

TEST(RegisterMap, PeripheralAddressesMatchTheReference) {
    for (const CatalogPeripheral& p : catalog_peripherals) {
        const std::string name(p.name);
        if (name.starts_with("DMA1_Channel")) {
            // A channel's registers begin with its CCR, so DMA1_Channel3 is expected at DMA1's
            // base plus the offset of CCR3.
            const std::string channel = name.substr(std::string("DMA1_Channel").size());
            EXPECT_EQ(p.address, number(peripheral("DMA1").at("base")) + offset_of("DMA1", "CCR" + channel)) << name;
        } else {
            EXPECT_EQ(p.address, number(peripheral(name).at("base"))) << name;
        }
    }
}

TEST(RegisterMap, EveryRegisterSitsAtTheReferenceOffset) {
    for (const CatalogMember& m : catalog_members) {
        const std::string name(m.name);
        // Padding members only keep the later offsets right; those offsets are checked through the
        // registers that follow.
        if (name.starts_with("RESERVED")) {
            continue;
        }
        if (m.block == "DMA_Channel_TypeDef") {
            // One struct serves all seven channels, while the reference lists each channel's
            // registers under DMA1 with the channel number appended. The struct's start is taken
            // from CCRn, and the member's own offset added to it must land on NAMEn.
            for (int channel = 1; channel <= 7; ++channel) {
                const std::uint32_t channel_base = offset_of("DMA1", "CCR" + std::to_string(channel));
                EXPECT_EQ(channel_base + m.offset, offset_of("DMA1", name + std::to_string(channel)))
                    << name << " of channel " << channel;
            }
            continue;
        }
        const auto blocks = blocks_of_struct.find(std::string(m.block));
        // A struct added to the catalog without an entry in blocks_of_struct stops the test here,
        // so it can't go unchecked.
        ASSERT_NE(blocks, blocks_of_struct.end()) << "no reference block for " << m.block;
        for (const std::string& block : blocks->second) {
            const std::vector<std::string> names = register_names(block, m);
            for (std::size_t i = 0; i < names.size(); ++i) {
                // Checked before offset_of(), whose at() would throw without saying which register
                // was missing.
                ASSERT_TRUE(peripheral(block).at("registers").contains(names[i]))
                    << block << "." << names[i] << " is not in the reference";
                // Element i of an array lies i element sizes past the member's start; for a plain
                // register i is 0 and the member's offset stands alone.
                EXPECT_EQ(m.offset + i * m.element_size, offset_of(block, names[i])) << block << "." << names[i];
            }
        }
    }
}

TEST(RegisterMap, EveryBitConstantMatchesTheReference) {
    // Keyed by the part of a constant's name before its first underscore. One block stands for its
    // kind: GPIO bits are looked up in GPIOA.
    const std::map<std::string, std::string> block_of_prefix = {
        {"TIM", "TIM2"}, {"DMA", "DMA1"},     {"GPIO", "GPIOA"}, {"RCC", "RCC"},     {"FLASH", "FLASH"},
        {"AFIO", "AFIO"}, {"USART", "USART2"}, {"SPI", "SPI1"},   {"SCB", "SCB"},     {"SysTick", "SysTick"},
        {"DWT", "DWT"},   {"CoreDebug", "CoreDebug"},
    };
    // Each code is a pin's whole four-bit configuration. The table below masks the output codes
    // with 0xC to keep the CNF bits and drop the MODE bits.
    const json& gpio_codes = reference().at("gpio_mode_codes");
    const json& dma = peripheral("DMA1").at("registers");
    // Layout facts that are not one register's bits, each from the reference.
    const std::map<std::string, std::int64_t> layout = {
        {"DMA1_BASE", number(peripheral("DMA1").at("base"))},
        {"DMA_CHANNEL_STRIDE", offset_of("DMA1", "CCR2") - offset_of("DMA1", "CCR1")},
        {"DMA1_CHANNEL_COUNT", 7},
        {"DMA_FLAGS_PER_CHANNEL", position_of(dma.at("ISR").at("bits").at("GIF2")) -
                                      position_of(dma.at("ISR").at("bits").at("GIF1"))},
        // "4 bits per pin ... MODE in bits 1:0, CNF in bits 3:2"
        {"GPIO_CONFIG_BITS_PER_PIN", 4},
        {"GPIO_CONFIG_FIELD", 0xF},
        {"GPIO_MODE_INPUT_CODE", 0x0},
        {"GPIO_CNF_INPUT_FLOATING", number(gpio_codes.at("input_floating"))},
        {"GPIO_CNF_INPUT_PULL", 0b10 << 2},
        {"GPIO_CNF_OUTPUT_PP", number(gpio_codes.at("output_pp_2MHz")) & 0xCU},
        {"GPIO_CNF_OUTPUT_OD", 0b01 << 2},
        {"GPIO_CNF_AF_PP", number(gpio_codes.at("af_pp_50MHz")) & 0xCU},
        {"GPIO_CNF_AF_OD", 0b11 << 2},
        {"NVIC_WORDS", (reference().at("irq_count").get<int>() + 31) / 32},
        {"NVIC_PRIO_BITS", 4},  // "only the top 4 bits are implemented"
        {"IRQ_COUNT", reference().at("irq_count").get<int>()},
        {"EXCEPTION_NUMBER_OF_IRQ0", 16},
        {"VECTOR_TABLE_WORDS", reference().at("vector_table_words").get<int>()},
    };

    for (const CatalogConstant& c : catalog_constants) {
        const std::string name(c.name);
        // Layout facts go first: a name such as DMA_FLAGS_PER_CHANNEL has underscores too and
        // would otherwise be split into a block, a register and a field.
        if (const auto fact = layout.find(name); fact != layout.end()) {
            EXPECT_EQ(c.value, fact->second) << name;
            continue;
        }
        // Splits at the first two underscores only: SCB_ICSR_PENDSTSET becomes SCB, ICSR and
        // PENDSTSET, and further underscores stay in the field, as in SW_PLL.
        const std::size_t first = name.find('_');
        const std::size_t second = name.find('_', first + 1);
        ASSERT_NE(second, std::string::npos) << name << " is neither a register bit nor a known layout fact";
        const auto block = block_of_prefix.find(name.substr(0, first));
        ASSERT_NE(block, block_of_prefix.end()) << name;
        std::string reg = name.substr(first + 1, second - first - 1);
        const json& regs = peripheral(block->second).at("registers");
        // The exact name is preferred. Only when it is absent is 1 appended, so that DMA's CCR is
        // looked up as CCR1.
        if (!regs.contains(reg) && regs.contains(reg + "1")) {
            reg += "1";  // one channel's register stands for all seven
        }
        ASSERT_TRUE(regs.contains(reg)) << name;
        const json& bits = regs.at(reg).at("bits");
        const std::string field = name.substr(second + 1);
        // Tried in order: a whole field is compared as a mask, then a _Pos name as a shift. What
        // matches neither is taken for a value within a field.
        if (bits.contains(field)) {
            EXPECT_EQ(c.value, mask_of(bits.at(field))) << name;
        } else if (field.ends_with("_Pos") && bits.contains(field.substr(0, field.size() - 4))) {
            EXPECT_EQ(c.value, position_of(bits.at(field.substr(0, field.size() - 4)))) << name;
        } else {
            // A value of a field, such as RCC_CFGR_SW_PLL: it must lie inside the field.
            std::string owner;
            // Takes the longest field name that prefixes the constant, so a field whose own name
            // has an underscore wins over a shorter one. Requiring the underscore keeps SWS_PLL
            // from matching SW.
            for (const auto& [bit_name, entry] : bits.items()) {
                if (field.starts_with(bit_name + "_") && bit_name.size() > owner.size()) {
                    owner = bit_name;
                }
            }
            ASSERT_FALSE(owner.empty()) << name << " names no field of " << block->second << "." << reg;
            // Checks only that no bit falls outside the field, not that the value is the right
            // one. With SW in bits 1:0 the mask is 3: a value of 2 passes, 4 would fail.
            EXPECT_EQ(static_cast<std::uint32_t>(c.value) & ~mask_of(bits.at(owner)), 0U) << name;
        }
    }
}

// Complements the layout table, which compares the CNF bits alone: here CNF and speed are combined
// and the full four-bit code must match.
TEST(RegisterMap, PinCodesOfThePlatformAreTheReferenceCodes) {
    const json& codes = reference().at("gpio_mode_codes");
    EXPECT_EQ(platform::GPIO_CNF_OUTPUT_PP | GPIO_SPEED_FREQ_LOW, number(codes.at("output_pp_2MHz")));
    EXPECT_EQ(platform::GPIO_CNF_AF_PP | GPIO_SPEED_FREQ_HIGH, number(codes.at("af_pp_50MHz")));
    EXPECT_EQ(platform::GPIO_CNF_INPUT_FLOATING, number(codes.at("input_floating")));
}

TEST(RegisterMap, InterruptNumbersMatchTheReference) {
    // Our names of the system exceptions, as the reference spells them.
    const std::map<std::string, std::string> exception_names = {
        {"NonMaskableInt", "NMI"}, {"HardFault", "HardFault"},     {"MemoryManagement", "MemManage"},
        {"BusFault", "BusFault"},  {"UsageFault", "UsageFault"},   {"SVCall", "SVCall"},
        {"DebugMonitor", "DebugMonitor"}, {"PendSV", "PendSV"},    {"SysTick", "SysTick"},
    };
    // The catalog's names lose their _IRQn suffix to give the reference's spelling of an interrupt
    // line.
    for (const CatalogConstant& irq : catalog_irqs) {
        const std::string name(irq.name.substr(0, irq.name.size() - std::string("_IRQn").size()));
        if (irq.value < 0) {
            ASSERT_TRUE(exception_names.contains(name)) << name;
            // System exceptions have negative numbers, 16 below their exception number: SysTick's
            // -1 becomes 15.
            EXPECT_EQ(irq.value + 16, reference().at("exceptions").at(exception_names.at(name)).get<int>()) << name;
        } else {
            EXPECT_EQ(irq.value, reference().at("irqs").at(name).get<int>()) << name;
        }
    }
}

// The board's wiring table against the reference as read here, apart from
// the generator its compile-time checks read it through: each block's base
// and bus, each interrupt line's number and each DMA request's channel.
TEST(RegisterMap, TheWiringTableIsTheReferences) {
    const std::map<sim::chip::BusKind, std::string> bus_names = {
        {sim::chip::BusKind::APB1, "APB1"}, {sim::chip::BusKind::APB2, "APB2"},
        {sim::chip::BusKind::AHB, "AHB"},   {sim::chip::BusKind::PPB, "PPB"},
    };
    // Turns the reference's list of requests per channel around into the channel of each request,
    // the direction in which the wiring table is checked.
    std::map<std::string, unsigned> channel_of;
    for (const auto& [channel, requests] : reference().at("dma1_requests").items()) {
        for (const json& request : requests) {
            channel_of[request.get<std::string>()] = static_cast<unsigned>(std::stoul(channel));
        }
    }
    // Counted because the loops below pass without comparing anything if a block's lists are
    // empty; the totals at the end catch a dropped line or route.
    std::size_t lines = 0;
    std::size_t routes = 0;
    for (const sim::wiring::Block* block : sim::wiring::BLOCKS) {
        const std::string name(block->name);
        // STIR is no block of the reference: it sits in the NVIC's window, at 0xE00.
        const std::string owner = name == "NVIC.STIR" ? "NVIC" : name;
        EXPECT_EQ(block->base, number(peripheral(owner).at("base")) + (owner == name ? 0U : 0xE00U)) << name;
        EXPECT_EQ(bus_names.at(block->bus), peripheral(owner).at("bus").get<std::string>()) << name;
        for (const sim::chip::IrqLine& irq : block->irqs) {
            EXPECT_EQ(irq.line, reference().at("irqs").at(irq.name).get<int>()) << irq.name;
            ++lines;
        }
        for (const sim::chip::DmaRoute& route : block->dma_requests) {
            ASSERT_TRUE(channel_of.contains(route.request)) << route.request;
            EXPECT_EQ(route.channel, channel_of.at(route.request)) << route.request;
            ++routes;
        }
    }
    EXPECT_EQ(lines, 10U) << "TIM2, USART2, SPI1 and DMA1's seven channels";
    EXPECT_EQ(routes, 9U) << "TIM2's five, USART2's and SPI1's two each";
}

// The virtual board's power-on state, read through its bus, is the chip's
// reset state.
TEST(RegisterMap, TheBoardPowersUpWithTheReferenceResetValues) {
    // Factory-calibrated: the reference gives it as 0, the model as the chip's 9000.
    const std::vector<std::string> skipped = {"SysTick.CALIB"};
    std::vector<std::pair<std::string, std::uint32_t>> registers;
    for (const auto& [block, description] : reference().at("peripherals").items()) {
        for (const auto& [reg, entry] : description.at("registers").items()) {
            const std::string name = block + "." + reg;
            // Write-only registers and those without a reset value in the reference have nothing
            // to compare a read with.
            const bool writable_only = entry.value("access", "") == "w";
            if (!entry.contains("reset") || writable_only ||
                std::find(skipped.begin(), skipped.end(), name) != skipped.end()) {
                continue;
            }
            registers.emplace_back(name, number(description.at("base")) + number(entry.at("offset")));
        }
    }
    const sim::RunResult run = native::run_board({}, [&](sim::Board& board) {
        // Clock enables change RCC itself: read RCC first, then open every gate.
        std::uint32_t value = 0;
        for (const auto& [name, address] : registers) {
            if (name.starts_with("RCC.")) {
                board.bus.read(address, 4, value);
                sim::report(name, value);
            }
        }
        board.bus.write(0x40021014, 4, 0xFFFFFFFF);  // AHBENR
        board.bus.write(0x40021018, 4, 0xFFFFFFFF);  // APB2ENR
        board.bus.write(0x4002101C, 4, 0xFFFFFFFF);  // APB1ENR
        for (const auto& [name, address] : registers) {
            if (!name.starts_with("RCC.")) {
                board.bus.read(address, 4, value);
                sim::report(name, value);
            }
        }
    });
    // Checked first because a run stopped early would not have reported every register that the
    // loop below asks for.
    ASSERT_EQ(run.reason, sim::StopReason::ScenarioDone);
    for (const auto& [name, address] : registers) {
        // Undoes the joining above: the part before the first dot is the block, the rest the
        // register.
        const std::size_t dot = name.find('.');
        const json& entry = peripheral(name.substr(0, dot)).at("registers").at(name.substr(dot + 1));
        EXPECT_EQ(static_cast<std::uint32_t>(run.value(name)), number(entry.at("reset"))) << name;
    }
}
