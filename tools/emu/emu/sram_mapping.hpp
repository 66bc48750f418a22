// How the core's SRAM is given to unicorn. The bytes are ours (the board's
// DMA reads and writes the same ones); unicorn sees each of its pages (1 KB)
// either as RAM or as I/O memory whose accesses come back here.
//
// Why not all RAM: unicorn 2.0.1 takes every store into its RAM through its
// check for translated code on the page (a lock, and a tree allocated and
// freed, on each store: a loop of a store and three other instructions runs
// at some 20-30 million instructions a second), and the image stores on
// every push and every pixel it draws. Into I/O memory a store costs one
// callback (the same loop: some 70 million), a load about twice what it
// costs from RAM while a memory hook is set, as the flash's wait states need.
// Why not all I/O: unicorn runs no code from I/O memory. So the pages the
// image writes all the time (its static storage and its stack) start as I/O,
// the rest as RAM, where a debugger or a test may put code; a page the core
// fetches code from turns into RAM for the rest of the run. A store that
// RAM-mapped unicorn would take whole reaches I/O memory split into bytes
// where it is unaligned.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct uc_struct;

namespace emu {

class SramMapping {
public:
    // A store of the core into an I/O page, after the bytes are written:
    // called on every one, so a plain function and its context.
    using Written = void (*)(void* context, std::uint32_t address, unsigned size, std::uint32_t value);

    // Maps [base, base + size) of `bytes` into `uc`: the pages below
    // `busy_end` as I/O, the rest as RAM.
    SramMapping(uc_struct* uc, std::uint32_t base, std::uint8_t* bytes, std::uint32_t size, std::uint32_t busy_end,
                Written written, void* context);
    SramMapping(const SramMapping&) = delete;
    SramMapping& operator=(const SramMapping&) = delete;

    // Whether the byte at `address`, which must lie in SRAM, is on an I/O page.
    bool io(std::uint32_t address) const { return io_pages_[(address - base_) / page_]; }
    // Whether any byte of [first, last] lies on a RAM page.
    bool any_ram(std::uint32_t first, std::uint32_t last) const;
    // The core is to run code at `address`: its page becomes RAM. False if
    // the address is not on an I/O page of SRAM.
    bool make_runnable(std::uint32_t address);
    // Copies bytes in as a debugger writes them: code unicorn translated from
    // them is dropped. False where unicorn refuses.
    bool write(std::uint32_t address, const void* bytes, std::size_t size);

private:
    struct Region {
        SramMapping* mapping;
        std::uint32_t start, size;  // an I/O region's offsets count from its start
    };
    static std::uint64_t read_io(uc_struct*, std::uint64_t offset, unsigned size, void* region);
    static void write_io(uc_struct*, std::uint64_t offset, unsigned size, std::uint64_t value, void* region);
    void map_all();
    void unmap_all();

    uc_struct* uc_;
    std::uint32_t base_;
    std::uint8_t* bytes_;
    std::uint32_t size_;
    std::uint32_t page_ = 1024;
    std::vector<bool> io_pages_;
    std::vector<std::unique_ptr<Region>> regions_;  // as mapped
    Written written_;
    void* context_;
};

}  // namespace emu
