// The image's source lines, from its DWARF line table (read by elfutils'
// libdw): which file and line each code address was compiled from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

struct SourceLine {
    std::uint32_t file = 0;  // index into files(); NO_FILE where the table has no row
    std::uint32_t line = 0;
};

class SourceLines {
public:
    static constexpr std::uint32_t NO_FILE = 0xFFFFFFFF;

    // Throws std::runtime_error if the file cannot be read as ELF; an image
    // without debug information gives an empty table.
    explicit SourceLines(const std::string& image_path);

    // The row that covers `address`.
    SourceLine at(std::uint32_t address) const;
    // Every line of the rows that cover `address`: rows that start at one
    // address (code of several lines merged into one instruction) all do.
    std::vector<SourceLine> all_at(std::uint32_t address) const;
    // Absolute paths, as the compiler saw them.
    const std::vector<std::string>& files() const { return files_; }
    // Every (file, line) some code address was compiled from, sorted.
    std::vector<SourceLine> all_lines() const;

private:
    struct Row {
        std::uint32_t address;
        std::uint32_t file;
        std::uint32_t line;
        bool end;  // ends a sequence: the addresses from here are no row's
    };
    std::vector<Row> rows_;  // by address
    std::vector<std::string> files_;
};

}  // namespace emu
