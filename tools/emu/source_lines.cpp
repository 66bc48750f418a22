/*
 * Reads the DWARF line tables of an image once, into rows sorted by address, and answers from them
 * which source lines an address belongs to. A row holds from its address up to the next row's, and
 * a row that ends a sequence opens a gap with no line. The constructor does all the libdw work, so
 * lookups need only rows_ and files_. Without debug information both stay empty.
 */
#include "emu/source_lines.hpp"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <tuple>

namespace emu {

namespace {

// The path a line row names, made absolute from the compilation's folder.
std::string absolute(const char* name, const char* comp_dir) {
    std::filesystem::path path(name);
    if (path.is_relative() && comp_dir != nullptr) {
        path = std::filesystem::path(comp_dir) / path;
    }
    // Works on the text alone, without touching the disk: /src/app/../lib/a.c becomes
    // /src/lib/a.c, so two spellings of one file share an index.
    return path.lexically_normal().string();
}

}  // namespace

SourceLines::SourceLines(const std::string& image_path) {
    const int fd = ::open(image_path.c_str(), O_RDONLY);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + image_path);
    }
    Dwarf* dwarf = dwarf_begin(fd, DWARF_C_READ);
    if (dwarf == nullptr) {
        ::close(fd);
        return;  // no debug information: no lines
    }
    std::map<std::string, std::uint32_t> file_index;
    Dwarf_Off offset = 0, next = 0;
    std::size_t header_size = 0;
    // dwarf_nextcu gives 0 for a unit, 1 at the end and -1 on an error, so either of the last two
    // ends the loop.
    while (dwarf_nextcu(dwarf, offset, &next, &header_size, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        Dwarf_Lines* lines = nullptr;
        std::size_t count = 0;
        if (dwarf_offdie(dwarf, offset + header_size, &cu) != nullptr && dwarf_getsrclines(&cu, &lines, &count) == 0) {
            Dwarf_Attribute attribute;
            // A unit without this attribute gives null, which absolute() allows for.
            const char* comp_dir = dwarf_formstring(dwarf_attr(&cu, DW_AT_comp_dir, &attribute));
            for (std::size_t i = 0; i < count; ++i) {
                Dwarf_Line* row = dwarf_onesrcline(lines, i);
                Dwarf_Addr address = 0;
                int line = 0;
                bool end = false;
                dwarf_lineaddr(row, &address);
                dwarf_lineno(row, &line);
                dwarf_lineendsequence(row, &end);
                const char* name = dwarf_linesrc(row, nullptr, nullptr);
                if (name == nullptr) {
                    continue;
                }
                // The index offered is the next place in files_, and the path is pushed only when
                // it is new, so index and place agree.
                const auto [it, added] =
                    file_index.emplace(absolute(name, comp_dir), static_cast<std::uint32_t>(files_.size()));
                if (added) {
                    files_.push_back(it->first);
                }
                rows_.push_back({static_cast<std::uint32_t>(address), it->second, static_cast<std::uint32_t>(line), end});
            }
        }
        offset = next;
    }
    // libdw owns the names and tables it hands out, so this waits until all rows have been copied.
    dwarf_end(dwarf);
    ::close(fd);
    // A sequence's end sorts before a row that starts at the same address.
    std::stable_sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) {
        // The `end` fields are swapped to put true before false. With one sequence ending at 0x100
        // and another starting there, the lookup then finds the start last and returns its line.
        return std::tie(a.address, b.end) < std::tie(b.address, a.end);
    });
}

SourceLine SourceLines::at(std::uint32_t address) const {
    // The last row at or before the address, if it does not end a sequence.
    auto it = std::upper_bound(rows_.begin(), rows_.end(), address,
                               [](std::uint32_t a, const Row& r) { return a < r.address; });
    // The address lies before the first row, or there are no rows.
    if (it == rows_.begin()) {
        return {NO_FILE, 0};
    }
    --it;
    if (it->end) {
        return {NO_FILE, 0};
    }
    return {it->file, it->line};
}

std::vector<SourceLine> SourceLines::all_at(std::uint32_t address) const {
    std::vector<SourceLine> lines;
    auto it = std::upper_bound(rows_.begin(), rows_.end(), address,
                               [](std::uint32_t a, const Row& r) { return a < r.address; });
    if (it == rows_.begin() || std::prev(it)->end) {
        return lines;
    }
    const std::uint32_t start = std::prev(it)->address;
    while (it != rows_.begin() && std::prev(it)->address == start && !std::prev(it)->end) {
        --it;
        if (it->line != 0) {
            lines.push_back({it->file, it->line});
        }
    }
    return lines;
}

std::vector<SourceLine> SourceLines::all_lines() const {
    std::vector<SourceLine> lines;
    for (const Row& r : rows_) {
        if (!r.end && r.line != 0) {
            lines.push_back({r.file, r.line});
        }
    }
    std::sort(lines.begin(), lines.end(),
              [](const SourceLine& a, const SourceLine& b) { return std::tie(a.file, a.line) < std::tie(b.file, b.line); });
    // unique() removes only neighbours that are equal, so it needs the sort before it.
    lines.erase(std::unique(lines.begin(), lines.end(),
                            [](const SourceLine& a, const SourceLine& b) { return a.file == b.file && a.line == b.line; }),
                lines.end());
    return lines;
}

}  // namespace emu
