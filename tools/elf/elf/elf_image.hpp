// A firmware image as the chip sees it: what goes where in memory, and the
// symbols that name the code.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace elf {

struct Segment {
    std::uint32_t load_address;  // where the programmer writes it (flash)
    std::uint32_t address;       // where the program finds it
    std::uint32_t memory_size;
    std::vector<std::uint8_t> bytes;  // the file's part; the rest is zero
};

// A section that takes memory on the chip; `bytes` is empty for one without
// contents (.bss).
struct Section {
    std::string name;
    std::uint32_t address;
    std::uint32_t size;
    std::vector<std::uint8_t> bytes;
};

struct Symbol {
    std::string name;      // demangled, without parameters
    std::string raw_name;  // as the linker knows it
    std::uint32_t address;  // where the code or data starts
    std::uint32_t value;    // the symbol's value: a Thumb function's carries bit 0
    std::uint32_t size;
    bool function;
    bool object;
};

class Image {
public:
    // Reads an ARM ELF file; throws std::runtime_error if it cannot.
    static Image load(const std::string& path);

    std::uint32_t entry() const { return entry_; }
    const std::vector<Segment>& segments() const { return segments_; }
    const Section* section(const std::string& name) const;
    const std::vector<Symbol>& symbols() const { return symbols_; }
    // The symbol of that name, demangled without parameters or as the
    // linker knows it, if any.
    std::optional<Symbol> symbol(const std::string& name) const;
    // The function or object an address lies in.
    std::optional<Symbol> symbol_at(std::uint32_t address) const;
    // "name+0x12" for an address, or its hex value.
    std::string describe(std::uint32_t address) const;
    // A word of the image's contents, little-endian, if a section holds it.
    std::optional<std::uint32_t> word(std::uint32_t address) const;

private:
    std::uint32_t entry_ = 0;
    std::vector<Segment> segments_;
    std::vector<Section> sections_;
    std::vector<Symbol> symbols_;  // sorted by address
    std::map<std::string, std::size_t> by_name_;
};

}  // namespace elf
