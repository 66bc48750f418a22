/*
 * Turns an ARM ELF file into an image held in memory, then answers questions about it by name and
 * by address. Loading copies the segments first, then makes one pass over the sections for both
 * their contents and the symbols. Only after that are the symbols sorted by address and indexed by
 * name, because the index stores positions in the sorted list. The lookups read the image's own
 * copies, so the file and the libelf handle are closed when loading ends.
 */
#include "elf/elf_image.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

namespace elf {

namespace {

// Cuts the name at the first parenthesis that does not open an anonymous namespace: "ns::f(int)"
// gives "ns::f". In "(anonymous namespace)::f(int)" the match at 0 is skipped, the next
// parenthesis is at 24, and the first 24 characters stay. With no parenthesis left, the whole name
// is kept.
std::string readable(const char* raw) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
    // A name that does not demangle leaves a non-zero status and no buffer, so the raw name is
    // used instead.
    std::string name = status == 0 ? demangled.get() : raw;
    // Up to the parameters; "(anonymous namespace)::" is part of the name.
    constexpr std::string_view ANONYMOUS = "(anonymous namespace)";
    std::size_t open = name.find('(');
    while (open != std::string::npos && name.compare(open, ANONYMOUS.size(), ANONYMOUS) == 0) {
        open = name.find('(', open + ANONYMOUS.size());
    }
    return name.substr(0, open);
}

// The file descriptor and libelf handle of one open file.
struct OpenFile {
    int fd = -1;
    Elf* elf = nullptr;
    // Runs on each way out of load, exceptions included. The handle is ended before the descriptor
    // it reads through is closed; copying an OpenFile would release both twice.
    ~OpenFile() {
        if (elf != nullptr) {
            elf_end(elf);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
};

}  // namespace

Image Image::load(const std::string& path) {
    // libelf requires this call before elf_begin.
    if (elf_version(EV_CURRENT) == EV_NONE) {
        throw std::runtime_error("libelf is too old");
    }
    OpenFile file;
    file.fd = open(path.c_str(), O_RDONLY);
    if (file.fd < 0) {
        throw std::runtime_error("cannot open " + path);
    }
    struct stat status {};
    // The size limits every segment read below, and only a regular file has a dependable one.
    if (fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        throw std::runtime_error(path + " is not a file");
    }
    const auto file_size = static_cast<std::uint64_t>(status.st_size);
    file.elf = elf_begin(file.fd, ELF_C_READ, nullptr);
    GElf_Ehdr header;
    std::size_t section_names = 0;
    // The order matters: a failed elf_begin is caught here by the null test, and the header's
    // fields are read only once gelf_getehdr has filled them.
    if (file.elf == nullptr || elf_kind(file.elf) != ELF_K_ELF || gelf_getehdr(file.elf, &header) == nullptr ||
        header.e_machine != EM_ARM || gelf_getclass(file.elf) != ELFCLASS32 ||
        elf_getshdrstrndx(file.elf, &section_names) != 0) {
        throw std::runtime_error(path + " is not a 32-bit ARM ELF file");
    }
    const auto broken = [&path](const std::string& what) {
        return std::runtime_error(fmt::format("{} is a broken ELF file: {}", path, what));
    };
    Image image;
    image.entry_ = static_cast<std::uint32_t>(header.e_entry);

    std::size_t count = 0;
    if (elf_getphdrnum(file.elf, &count) != 0) {
        throw broken("its program headers cannot be read");
    }
    for (std::size_t i = 0; i < count; ++i) {
        GElf_Phdr p;
        if (gelf_getphdr(file.elf, static_cast<int>(i), &p) == nullptr) {
            throw broken(fmt::format("program header {} cannot be read", i));
        }
        if (p.p_type != PT_LOAD || p.p_memsz == 0) {
            continue;
        }
        // Checked before anything is allocated: the sizes are the file's word.
        if (p.p_filesz > p.p_memsz || p.p_memsz > UINT32_MAX || p.p_offset > file_size ||
            p.p_filesz > file_size - p.p_offset) {
            // The size is compared with what remains after the offset, since adding the two could
            // wrap. In a file of 1000 bytes, a segment at offset 900 may hold at most 100.
            throw broken(fmt::format("segment {} ({} bytes at offset {}, {} in memory) does not fit the file "
                                     "or its address space",
                                     i, p.p_filesz, p.p_offset, p.p_memsz));
        }
        Segment segment{static_cast<std::uint32_t>(p.p_paddr), static_cast<std::uint32_t>(p.p_vaddr),
                        static_cast<std::uint32_t>(p.p_memsz), std::vector<std::uint8_t>(p.p_filesz)};
        // pread leaves the descriptor's position alone, which libelf shares. A short read counts
        // as a failure.
        if (p.p_filesz > 0 &&
            pread(file.fd, segment.bytes.data(), p.p_filesz, static_cast<off_t>(p.p_offset)) !=
                static_cast<ssize_t>(p.p_filesz)) {
            throw std::runtime_error("cannot read a segment of " + path);
        }
        image.segments_.push_back(std::move(segment));
    }

    for (Elf_Scn* section = elf_nextscn(file.elf, nullptr); section != nullptr;
         section = elf_nextscn(file.elf, section)) {
        GElf_Shdr sh;
        if (gelf_getshdr(section, &sh) == nullptr) {
            continue;
        }
        // This test and the symbol table test below are independent: a section may be kept,
        // searched for symbols, both or neither.
        if ((sh.sh_flags & SHF_ALLOC) != 0U) {
            const char* name = elf_strptr(file.elf, section_names, sh.sh_name);
            if (name == nullptr) {
                throw broken(fmt::format("section {} has no name", elf_ndxscn(section)));
            }
            Section kept{name, static_cast<std::uint32_t>(sh.sh_addr), static_cast<std::uint32_t>(sh.sh_size), {}};
            // A section without contents keeps its size but gets no bytes, so word() finds nothing
            // in it. The bytes are copied because libelf's buffer goes with its handle.
            if (Elf_Data* data = elf_getdata(section, nullptr);
                sh.sh_type != SHT_NOBITS && data != nullptr && data->d_buf != nullptr) {
                const auto* bytes = static_cast<const std::uint8_t*>(data->d_buf);
                kept.bytes.assign(bytes, bytes + data->d_size);
            }
            image.sections_.push_back(std::move(kept));
        }
        if (sh.sh_type != SHT_SYMTAB) {
            continue;
        }
        // The count comes from the data libelf read and the size of a 32-bit
        // symbol, not from the header's entry size, which may say anything.
        Elf_Data* data = elf_getdata(section, nullptr);
        if (sh.sh_entsize != sizeof(Elf32_Sym) || data == nullptr) {
            throw broken(fmt::format("its symbol table has entries of {} bytes, or none", sh.sh_entsize));
        }
        const std::size_t symbols = data->d_size / sizeof(Elf32_Sym);
        for (std::size_t i = 0; i < symbols; ++i) {
            GElf_Sym sym;
            if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) {
                throw broken(fmt::format("symbol {} cannot be read", i));
            }
            const int type = GELF_ST_TYPE(sym.st_info);
            // Functions, objects, and the memory layout's own symbols (_estack).
            const bool layout = type == STT_NOTYPE && GELF_ST_BIND(sym.st_info) == STB_GLOBAL;
            // Only undefined symbols are refused by section index, so absolute ones pass.
            if ((type != STT_FUNC && type != STT_OBJECT && !layout) || sym.st_shndx == SHN_UNDEF) {
                continue;
            }
            // A symbol table's sh_link is the index of its string table. The '$' test drops ARM
            // mapping symbols such as $t and $d, which mark stretches of code or data.
            const char* name = elf_strptr(file.elf, sh.sh_link, sym.st_name);
            if (name == nullptr || *name == '\0' || *name == '$') {
                continue;
            }
            // A function with value 0x08000101 gets address 0x08000100; an object at 0x20000001
            // keeps its odd address.
            const auto value = static_cast<std::uint32_t>(sym.st_value);
            // Thumb functions carry bit 0 in their value, not in their address.
            const std::uint32_t address = value & (type == STT_FUNC ? ~1U : ~0U);
            image.symbols_.push_back({readable(name), name, address, value, static_cast<std::uint32_t>(sym.st_size),
                                      type == STT_FUNC, type == STT_OBJECT});
        }
    }
    // symbol_at's binary search depends on this order. Symbols at the same address end up in no
    // particular order.
    std::sort(image.symbols_.begin(), image.symbols_.end(),
              [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
    for (std::size_t i = 0; i < image.symbols_.size(); ++i) {
        // emplace keeps the first entry, so among overloads sharing a readable name the one at the
        // lowest address wins. The others can still be found by raw name.
        image.by_name_.emplace(image.symbols_[i].name, i);
        image.by_name_.emplace(image.symbols_[i].raw_name, i);
    }
    return image;
}

// Returns the first match, or null. The pointer refers into this image and must not outlive it.
const Section* Image::section(const std::string& name) const {
    for (const Section& s : sections_) {
        if (s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

std::optional<std::uint32_t> Image::word(std::uint32_t address) const {
    for (const Section& s : sections_) {
        // All four bytes must lie in one section: with 8 bytes at 0x100, 0x104 succeeds and 0x105
        // does not. The sum is made in 64 bits so that it cannot wrap.
        if (!s.bytes.empty() && address >= s.address && std::uint64_t{address - s.address} + 4 <= s.bytes.size()) {
            std::uint32_t value = 0;
            std::memcpy(&value, &s.bytes[address - s.address], 4);
            return value;
        }
    }
    return std::nullopt;
}

std::optional<Symbol> Image::symbol(const std::string& name) const {
    const auto it = by_name_.find(name);
    return it == by_name_.end() ? std::nullopt : std::optional<Symbol>(symbols_[it->second]);
}

// Starts from the last symbol at or below the address and walks back. Take f at 0x100 with size
// 0x20 and a label of size 0 at 0x110: 0x110 gives the label, which counts as one byte, 0x114
// steps over it to f, and 0x130 gives nothing.
std::optional<Symbol> Image::symbol_at(std::uint32_t address) const {
    auto it = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                               [](std::uint32_t a, const Symbol& s) { return a < s.address; });
    while (it != symbols_.begin()) {
        --it;
        if (address < it->address + std::max<std::uint32_t>(it->size, 1)) {
            return *it;
        }
        // A sized symbol that ends before the address stops the search; one of size 0 says nothing
        // about its extent, so the walk goes on.
        if (it->address + it->size <= address && it->size != 0) {
            break;
        }
    }
    return std::nullopt;
}

// Bit 0 is not masked: for f at 0x100, 0x101 reads "f+0x1". An address outside the symbols is
// padded to eight digits, as in 0x00000130.
std::string Image::describe(std::uint32_t address) const {
    if (const auto s = symbol_at(address)) {
        return address == s->address ? s->name : fmt::format("{}+0x{:x}", s->name, address - s->address);
    }
    return fmt::format("0x{:08x}", address);
}

}  // namespace elf
