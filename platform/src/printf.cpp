// A small printf that hands every character to fputc at once. The C
// library's would buffer a text without a line end and pull in malloc.
#include <cstdio>

extern "C" int fputc(int ch, FILE* stream);

namespace {

// Standard output as this printf hands it to fputc, which sends to the
// console whatever the stream. Not the C library's stdout: that one lives in
// its per-thread state, whose initial values alone take some 100 bytes of
// flash. This one takes RAM only, and about as much.
constinit FILE standard_output{};

void put_char(char ch) { fputc(ch, &standard_output); }

}  // namespace

// The firmware prints fixed texts only, none with a conversion: %% is the one
// it understands, and any other conversion is printed as it stands.
extern "C" int printf(const char* format, ...) {
    int written = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == '%') {
            ++p;
        }
        put_char(*p);
        ++written;
    }
    return written;
}
