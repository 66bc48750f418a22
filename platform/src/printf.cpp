// A small printf that hands every character to fputc at once. The C
// library's would buffer a text without a line end and pull in malloc.
#include <cstdarg>
#include <cstdio>

extern "C" int fputc(int ch, FILE* stream);

namespace {

int put_text(const char* text) {
    int written = 0;
    for (; *text != '\0'; ++text, ++written) {
        fputc(*text, stdout);
    }
    return written;
}

}  // namespace

// The firmware prints fixed texts only: it understands %s and %%, and prints
// any other conversion as it stands.
extern "C" int printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int written = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            written += put_text(va_arg(args, const char*));
            ++p;
            continue;
        }
        if (p[0] == '%' && p[1] == '%') {
            ++p;
        }
        fputc(*p, stdout);
        ++written;
    }
    va_end(args);
    return written;
}
