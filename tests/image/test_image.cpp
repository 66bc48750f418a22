// Checks of the firmware image as it goes onto the chip: they read the ELF file
// of the chip build, never the sources. Exception numbers and the memory map
// are the STM32F103xB's, as its reference manual gives them.
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::uint32_t FLASH_START = 0x08000000;
constexpr std::uint32_t FLASH_SIZE = 64 * 1024;
constexpr std::uint32_t RAM_START = 0x20000000;
constexpr std::uint32_t RAM_SIZE = 20 * 1024;
constexpr std::uint32_t MAIN_STACK_SIZE = 1024;
constexpr int VECTOR_WORDS = 59;

struct Section {
    std::string name;
    std::uint32_t address;
    std::uint32_t size;
    std::vector<std::uint8_t> bytes;  // empty for sections without contents (.bss)
};

struct Symbol {
    std::uint32_t value;
    std::uint32_t size;
    unsigned type;
};

struct Segment {
    std::uint32_t load_address;  // where the programmer writes it
    std::uint32_t file_size;
    std::uint32_t address;  // where the program finds it
    std::uint32_t memory_size;
};

// Everything the checks need of one ELF file, read once with libelf.
struct Image {
    std::uint32_t entry = 0;
    std::vector<Section> sections;
    std::vector<Segment> segments;
    std::map<std::string, Symbol> symbols;

    const Section* section(const std::string& name) const {
        const auto found = std::find_if(sections.begin(), sections.end(),
                                        [&](const Section& s) { return s.name == name; });
        return found == sections.end() ? nullptr : &*found;
    }

    std::optional<Symbol> symbol(const std::string& name) const {
        const auto found = symbols.find(name);
        return found == symbols.end() ? std::nullopt : std::optional<Symbol>(found->second);
    }

    // A word of flash as the core reads it, little-endian.
    std::optional<std::uint32_t> word(std::uint32_t address) const {
        for (const Section& s : sections) {
            if (!s.bytes.empty() && address >= s.address && address + 4 <= s.address + s.size) {
                std::uint32_t value = 0;
                std::memcpy(&value, &s.bytes[address - s.address], 4);
                return value;
            }
        }
        return std::nullopt;
    }

    static std::optional<Image> load(const char* path, std::string& error);
};

std::optional<Image> Image::load(const char* path, std::string& error) {
    if (elf_version(EV_CURRENT) == EV_NONE) {
        error = "libelf is out of date";
        return std::nullopt;
    }
    const int fd = open(path, O_RDONLY);
    if (fd < 0) {
        error = std::string("no image at ") + path + ": build it with `make firmware`";
        return std::nullopt;
    }
    const std::unique_ptr<Elf, decltype(&elf_end)> elf(elf_begin(fd, ELF_C_READ, nullptr), &elf_end);
    GElf_Ehdr header;
    std::size_t names_index = 0;
    if (!elf || gelf_getehdr(elf.get(), &header) == nullptr || header.e_machine != EM_ARM ||
        gelf_getclass(elf.get()) != ELFCLASS32 || elf_getshdrstrndx(elf.get(), &names_index) != 0) {
        close(fd);
        error = std::string(path) + " is not a 32-bit ARM ELF file";
        return std::nullopt;
    }
    Image image;
    image.entry = static_cast<std::uint32_t>(header.e_entry);

    std::size_t segment_count = 0;
    elf_getphdrnum(elf.get(), &segment_count);
    for (std::size_t i = 0; i < segment_count; ++i) {
        GElf_Phdr program;
        if (gelf_getphdr(elf.get(), static_cast<int>(i), &program) != nullptr && program.p_type == PT_LOAD) {
            image.segments.push_back({static_cast<std::uint32_t>(program.p_paddr),
                                      static_cast<std::uint32_t>(program.p_filesz),
                                      static_cast<std::uint32_t>(program.p_vaddr),
                                      static_cast<std::uint32_t>(program.p_memsz)});
        }
    }

    for (Elf_Scn* scn = elf_nextscn(elf.get(), nullptr); scn != nullptr; scn = elf_nextscn(elf.get(), scn)) {
        GElf_Shdr shdr;
        gelf_getshdr(scn, &shdr);
        if (shdr.sh_type == SHT_SYMTAB) {
            Elf_Data* data = elf_getdata(scn, nullptr);
            const std::size_t count = shdr.sh_entsize == 0 ? 0 : shdr.sh_size / shdr.sh_entsize;
            for (std::size_t i = 0; i < count; ++i) {
                GElf_Sym sym;
                gelf_getsym(data, static_cast<int>(i), &sym);
                const char* name = elf_strptr(elf.get(), shdr.sh_link, sym.st_name);
                if (name != nullptr && *name != '\0' && sym.st_shndx != SHN_UNDEF) {
                    image.symbols[name] = {static_cast<std::uint32_t>(sym.st_value),
                                           static_cast<std::uint32_t>(sym.st_size), GELF_ST_TYPE(sym.st_info)};
                }
            }
        }
        if ((shdr.sh_flags & SHF_ALLOC) == 0U) {
            continue;
        }
        Section section{elf_strptr(elf.get(), names_index, shdr.sh_name), static_cast<std::uint32_t>(shdr.sh_addr),
                        static_cast<std::uint32_t>(shdr.sh_size), {}};
        if (shdr.sh_type != SHT_NOBITS) {
            if (Elf_Data* data = elf_getdata(scn, nullptr); data != nullptr && data->d_buf != nullptr) {
                const auto* bytes = static_cast<const std::uint8_t*>(data->d_buf);
                section.bytes.assign(bytes, bytes + data->d_size);
            }
        }
        image.sections.push_back(std::move(section));
    }
    close(fd);
    return image;
}

class ChipImage : public testing::Test {
protected:
    static void SetUpTestSuite() { image_ = Image::load(LEDSHOW_IMAGE, error_); }

    void SetUp() override { ASSERT_TRUE(image_.has_value()) << error_; }

    const Image& image() const { return *image_; }

    std::uint32_t vector(int exception_number) const {
        return image().word(FLASH_START + 4U * static_cast<std::uint32_t>(exception_number)).value_or(0xDEADBEEF);
    }

private:
    static inline std::optional<Image> image_;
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
    EXPECT_EQ(image().entry, reset->value);
}

TEST_F(ChipImage, EveryNamedHandlerSitsInItsSlot) {
    for (const Slot& slot : NAMED_SLOTS) {
        SCOPED_TRACE(slot.handler);
        const auto handler = image().symbol(slot.handler);
        ASSERT_TRUE(handler.has_value());
        EXPECT_EQ(handler->type, STT_FUNC);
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
    for (const auto& [name, sym] : image().symbols) {
        if (sym.type == STT_OBJECT && in_ram(sym.value, sym.size)) {
            static_end = std::max(static_end, sym.value + sym.size);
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
    ASSERT_FALSE(image().segments.empty());
    for (const Segment& segment : image().segments) {
        SCOPED_TRACE(testing::Message() << std::hex << "segment at 0x" << segment.address);
        // Whatever is loaded goes into flash, and whatever runs from RAM fits there.
        if (segment.file_size > 0U) {
            EXPECT_TRUE(in_flash(segment.load_address, segment.file_size));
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
    EXPECT_EQ(hint->type, STT_FUNC);
    EXPECT_GT(hint->size, 0U);

    const Section* text = image().section(".text");
    ASSERT_NE(text, nullptr);
    const std::uint32_t entry = hint->value & ~1U;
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
