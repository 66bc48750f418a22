#include "emu/sram_mapping.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace emu {

namespace {

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(fmt::format("unicorn: {}: {}", what, uc_strerror(err)));
    }
}

// Unicorn splits every access into ones of 1, 2 or 4 bytes (8 at most);
// copies of a fixed size spare a call into memcpy on each.
template <typename Word>
std::uint64_t load_word(const std::uint8_t* from) {
    Word value;
    std::memcpy(&value, from, sizeof value);
    return value;
}

template <typename Word>
void store_word(std::uint8_t* to, std::uint64_t value) {
    const auto word = static_cast<Word>(value);
    std::memcpy(to, &word, sizeof word);
}

std::uint64_t load(const std::uint8_t* from, unsigned size) {
    switch (size) {
    case 1: return *from;
    case 2: return load_word<std::uint16_t>(from);
    case 4: return load_word<std::uint32_t>(from);
    default: return load_word<std::uint64_t>(from);
    }
}

void store(std::uint8_t* to, unsigned size, std::uint64_t value) {
    switch (size) {
    case 1: *to = static_cast<std::uint8_t>(value); break;
    case 2: store_word<std::uint16_t>(to, value); break;
    case 4: store_word<std::uint32_t>(to, value); break;
    default: store_word<std::uint64_t>(to, value); break;
    }
}

}  // namespace

SramMapping::SramMapping(uc_struct* uc, std::uint32_t base, std::uint8_t* bytes, std::uint32_t size,
                         std::uint32_t busy_end, Written written, void* context)
    : uc_(uc), base_(base), bytes_(bytes), size_(size), written_(written), context_(context) {
    check(uc_ctl_get_page_size(uc_, &page_), "page size");
    io_pages_.resize((size_ + page_ - 1) / page_);
    for (std::size_t page = 0; page < io_pages_.size(); ++page) {
        io_pages_[page] = base_ + page * page_ < busy_end;
    }
    map_all();
}

bool SramMapping::any_ram(std::uint32_t first, std::uint32_t last) const {
    for (std::uint32_t page = (first - base_) / page_; page <= (last - base_) / page_; ++page) {
        if (!io_pages_[page]) {
            return true;
        }
    }
    return false;
}

bool SramMapping::make_runnable(std::uint32_t address) {
    if (address < base_ || address - base_ >= size_ || !io(address)) {
        return false;
    }
    unmap_all();
    io_pages_[(address - base_) / page_] = false;
    map_all();
    return true;
}

bool SramMapping::write(std::uint32_t address, const void* bytes, std::size_t size) {
    const auto* from = static_cast<const std::uint8_t*>(bytes);
    // Page by page: I/O pages hold no translated code, and unicorn writes
    // none of their bytes itself.
    while (size != 0) {
        const std::uint32_t page_end = base_ + ((address - base_) / page_ + 1) * page_;
        const std::size_t part = std::min<std::size_t>(size, page_end - address);
        if (io(address)) {
            std::memcpy(bytes_ + (address - base_), from, part);
        } else if (uc_mem_write(uc_, address, from, part) != UC_ERR_OK) {
            return false;
        }
        address += static_cast<std::uint32_t>(part);
        from += part;
        size -= part;
    }
    return true;
}

std::uint64_t SramMapping::read_io(uc_struct*, std::uint64_t offset, unsigned size, void* region) {
    const auto* r = static_cast<const Region*>(region);
    return load(r->mapping->bytes_ + (r->start - r->mapping->base_) + offset, size);
}

void SramMapping::write_io(uc_struct*, std::uint64_t offset, unsigned size, std::uint64_t value, void* region) {
    const auto* r = static_cast<const Region*>(region);
    SramMapping& m = *r->mapping;
    const std::uint32_t address = r->start + static_cast<std::uint32_t>(offset);
    store(m.bytes_ + (address - m.base_), size, value);
    m.written_(m.context_, address, size, static_cast<std::uint32_t>(value));
}

// Each run of pages of one kind as one region: unicorn unmaps whole regions.
void SramMapping::map_all() {
    std::size_t first = 0;
    while (first < io_pages_.size()) {
        std::size_t end = first + 1;
        while (end < io_pages_.size() && io_pages_[end] == io_pages_[first]) {
            ++end;
        }
        const std::uint32_t start = base_ + static_cast<std::uint32_t>(first * page_);
        const std::uint32_t size = std::min(static_cast<std::uint32_t>(end * page_), size_) -
                                   static_cast<std::uint32_t>(first * page_);
        auto region = std::make_unique<Region>(Region{this, start, size});
        if (io_pages_[first]) {
            check(uc_mmio_map(uc_, start, size, read_io, region.get(), write_io, region.get()), "SRAM as I/O");
        } else {
            check(uc_mem_map_ptr(uc_, start, size, UC_PROT_ALL, bytes_ + (start - base_)), "SRAM");
        }
        regions_.push_back(std::move(region));
        first = end;
    }
}

void SramMapping::unmap_all() {
    for (const auto& region : regions_) {
        check(uc_mem_unmap(uc_, region->start, region->size), "SRAM unmap");
    }
    regions_.clear();
}

}  // namespace emu
