// A small printf that hands every character to fputc at once. The C
// library's would buffer a text without a line end and pull in malloc.
#include <cstdarg>
#include <cstdint>
#include <cstdio>

extern "C" int fputc(int ch, FILE* stream);

namespace {

int put_unsigned(std::uint32_t value, unsigned base) {
    char digits[10];
    int count = 0;
    do {
        const unsigned digit = value % base;
        digits[count++] = static_cast<char>(digit < 10U ? '0' + digit : 'a' + digit - 10U);
        value /= base;
    } while (value != 0U);
    for (int i = count - 1; i >= 0; --i) {
        fputc(digits[i], stdout);
    }
    return count;
}

}  // namespace

// Understands %s, %c, %d, %u, %x and %%; any other conversion is printed as it stands.
extern "C" int printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int written = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%' || p[1] == '\0') {
            fputc(*p, stdout);
            ++written;
            continue;
        }
        switch (*++p) {
        case 's':
            for (const char* s = va_arg(args, const char*); *s != '\0'; ++s) {
                fputc(*s, stdout);
                ++written;
            }
            break;
        case 'c':
            fputc(va_arg(args, int), stdout);
            ++written;
            break;
        case 'd': {
            const int value = va_arg(args, int);
            std::uint32_t magnitude = static_cast<std::uint32_t>(value);
            if (value < 0) {
                fputc('-', stdout);
                ++written;
                magnitude = 0U - magnitude;
            }
            written += put_unsigned(magnitude, 10U);
            break;
        }
        case 'u': written += put_unsigned(va_arg(args, unsigned), 10U); break;
        case 'x': written += put_unsigned(va_arg(args, unsigned), 16U); break;
        case '%':
            fputc('%', stdout);
            ++written;
            break;
        default:
            fputc('%', stdout);
            fputc(*p, stdout);
            written += 2;
            break;
        }
    }
    va_end(args);
    return written;
}
