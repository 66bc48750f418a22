// Standard output goes to the serial console, one character at a time.
#include <cstdio>

#include "main.hpp"

extern "C" int fputc(int ch, FILE* f) {
    static_cast<void>(f);
    sendchar(static_cast<std::uint8_t>(ch));
    return ch;
}
