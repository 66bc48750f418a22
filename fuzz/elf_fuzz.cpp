// An image from anywhere: the ELF reader and the emulator's check of what it
// can run either take it or refuse it in words; they never crash, hang or
// allocate what the file merely claims.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "elf/elf_image.hpp"
#include "emu/loadable.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reader takes a path, as the tools do: the input goes into a file
    // that lives in memory.
    const int fd = memfd_create("image", 0);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) {
        throw std::runtime_error("cannot make the image file");
    }
    try {
        const elf::Image image = elf::Image::load("/proc/self/fd/" + std::to_string(fd));
        for (const elf::Symbol& s : image.symbols()) {
            static_cast<void>(image.describe(s.value));
            static_cast<void>(image.word(s.address));
        }
        static_cast<void>(image.word(0xFFFFFFFE));
        emu::check_loadable(image);
    } catch (const std::runtime_error&) {
        // refused in words
    }
    close(fd);
    return 0;
}
