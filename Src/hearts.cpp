// The three red hearts, each drawn as 16 rows, one frame per row.
#include <array>

#include "global.hpp"

namespace {

// First and last lit column of a row, as offsets to the column offset y.
struct Span {
    std::uint8_t first;
    std::uint8_t last;
};
using HeartImage = std::array<Span, MATRIX_ROWS>;

constexpr Span EMPTY{22, 0};  // first beyond last: the whole row is drawn black

constexpr HeartImage bigHeart = {{
    {14, 16}, {13, 17}, {12, 18}, {11, 19}, {10, 19}, {9, 19}, {8, 18}, {7, 17},
    {7, 17}, {8, 18}, {9, 19}, {10, 19}, {11, 19}, {12, 18}, {13, 17}, {14, 16},
}};
constexpr HeartImage middleHeart = {{
    EMPTY, {14, 15}, {13, 16}, {12, 17}, {11, 17}, {10, 17}, {9, 16}, {8, 15},
    {8, 15}, {9, 16}, {10, 17}, {11, 17}, {12, 17}, {13, 16}, {14, 15}, EMPTY,
}};
constexpr HeartImage smallHeart = {{
    EMPTY, EMPTY, {14, 15}, {13, 16}, {12, 17}, {11, 17}, {10, 16}, {9, 15},
    {9, 15}, {10, 16}, {11, 17}, {12, 17}, {13, 16}, {14, 15}, EMPTY, EMPTY,
}};

constexpr bool mirrored(const HeartImage& image) {
    for (unsigned r = 0; r < MATRIX_ROWS; ++r) {
        const Span& a = image[r];
        const Span& b = image[MATRIX_ROWS - 1 - r];
        if (a.first != b.first || a.last != b.last) {
            return false;
        }
    }
    return true;
}

constexpr unsigned lit_pixels(const HeartImage& image) {
    unsigned count = 0;
    for (const Span& span : image) {
        count += span.first <= span.last ? span.last - span.first + 1U : 0U;
    }
    return count;
}

constexpr bool inside_drawing_area(const HeartImage& image) {
    for (const Span& span : image) {
        if (span.first <= span.last && span.last >= DRAWING_COLUMNS) {
            return false;
        }
    }
    return true;
}

static_assert(mirrored(bigHeart) && mirrored(middleHeart) && mirrored(smallHeart));
static_assert(lit_pixels(bigHeart) == 134 && lit_pixels(middleHeart) == 86 && lit_pixels(smallHeart) == 66);
static_assert(inside_drawing_area(bigHeart) && inside_drawing_area(middleHeart) && inside_drawing_area(smallHeart));

void drawHeart(const HeartImage& image, std::int32_t y) {
    // Only the low 16 bits of each bound reach drawHorLine, so the sums wrap as
    // the chip's adds do; done unsigned, a far offset cannot overflow.
    const auto offset = static_cast<std::uint32_t>(y);
    for (std::uint8_t row = 0; row < MATRIX_ROWS; ++row) {
        const Span& span = image[row];
        drawHorLine(row, static_cast<std::uint16_t>(offset + span.first), static_cast<std::uint16_t>(offset + span.last));
    }
}

}  // namespace

void drawBigHeart(std::int32_t y) { drawHeart(bigHeart, y); }
void drawMiddleHeart(std::int32_t y) { drawHeart(middleHeart, y); }
void drawSmallHeart(std::int32_t y) { drawHeart(smallHeart, y); }
