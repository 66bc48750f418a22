// The show as a GIF, read back with giflib: its pictures at their times, at
// GIF's 10 ms resolution, drawn upright in the stated screen brightness.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "exports/export_options.hpp"
#include "exports/gif.hpp"
#include "exports/matrix_view.hpp"
#include "played_show.hpp"

namespace decode {
void PrintTo(const Rgb& c, std::ostream* out) { *out << "(" << +c.red << ", " << +c.green << ", " << +c.blue << ")"; }
}  // namespace decode

namespace gif_tests {

using exports::ShowTime;

constexpr ShowTime MS = sim::UNITS_PER_MS;

// The stated curve, worked out here on its own.
std::uint8_t on_screen(std::uint8_t level) {
    return static_cast<std::uint8_t>(std::lround(255 * std::pow(level / 255.0, 1 / 2.2)));
}

decode::Picture one_led(std::uint8_t red, std::uint8_t green) {
    decode::Picture p{};
    p[3][7] = {red, green, 0};
    return p;
}

struct Expected {
    const decode::Picture* picture;
    unsigned centiseconds;
};

TEST(GifFrames, StartEachPictureOnTheNearestTenMillisecondStep) {
    const decode::Picture a = one_led(10, 0);
    const decode::Picture b = one_led(20, 0);
    const decode::Picture c = one_led(30, 0);
    const decode::Picture d = one_led(255, 0);
    const decode::Picture d_alike = one_led(254, 0);  // the same on screen
    struct Case {
        const char* what;
        std::vector<exports::ShownPicture> shown;
        ShowTime to;
        std::vector<Expected> expected;
    };
    const std::vector<Case> cases = {
        {"pictures shorter than a step give way to the next",
         {{0, &a}, {3 * MS, &b}, {4 * MS, &c}, {26 * MS, &d}},
         50 * MS,
         {{&c, 3}, {&d, 2}}},
        {"pictures that look alike make one frame",
         {{0, &a}, {10 * MS, &d}, {20 * MS, &d_alike}},
         40 * MS,
         {{&a, 1}, {&d, 3}}},
        {"the stretch's own clock: a late start does not shift the steps",
         {{1'234 * MS + 7, &a}, {1'238 * MS + 7, &b}, {1'262 * MS, &c}},
         1'300 * MS,
         {{&b, 3}, {&c, 4}}},
    };
    for (const Case& example : cases) {
        SCOPED_TRACE(example.what);
        const std::vector<exports::GifFrame> frames = exports::gif_frames(example.shown, example.to);
        ASSERT_EQ(frames.size(), example.expected.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].picture, example.expected[i].picture) << i;
            EXPECT_EQ(frames[i].centiseconds, example.expected[i].centiseconds) << i;
        }
    }

    // Rounding never adds up: 1000 pictures of 14.5 ms last 14.5 s.
    std::vector<exports::ShownPicture> many;
    for (int i = 0; i < 1000; ++i) {
        many.push_back({i * 29 * MS / 2, i % 2 == 0 ? &a : &b});
    }
    unsigned total = 0;
    for (const exports::GifFrame& f : exports::gif_frames(many, 14'500 * MS)) {
        EXPECT_GT(f.centiseconds, 0U);
        total += f.centiseconds;
    }
    EXPECT_EQ(total, 1450U);
}

// The GIF as a viewer shows it: every frame drawn over the ones before.
class GifPlayback {
public:
    explicit GifPlayback(const std::string& path) {
        int error = 0;
        gif_ = DGifOpenFileName(path.c_str(), &error);
        if (gif_ == nullptr || DGifSlurp(gif_) != GIF_OK) {
            throw std::runtime_error("cannot read " + path);
        }
        canvas_.assign(static_cast<std::size_t>(gif_->SWidth * gif_->SHeight), 0);
    }
    ~GifPlayback() { DGifCloseFile(gif_, nullptr); }
    GifPlayback(const GifPlayback&) = delete;
    GifPlayback& operator=(const GifPlayback&) = delete;

    int frames() const { return gif_->ImageCount; }
    int width() const { return gif_->SWidth; }
    int height() const { return gif_->SHeight; }

    unsigned delay(int frame) const {
        GraphicsControlBlock control{};
        DGifSavedExtensionToGCB(gif_, frame, &control);
        return static_cast<unsigned>(control.DelayTime);
    }

    bool loops() const {
        const SavedImage& first = gif_->SavedImages[0];
        for (int i = 0; i < first.ExtensionBlockCount; ++i) {
            const ExtensionBlock& block = first.ExtensionBlocks[i];
            if (block.Function == APPLICATION_EXT_FUNC_CODE && block.ByteCount == 11 &&
                std::memcmp(block.Bytes, "NETSCAPE2.0", 11) == 0) {
                return true;
            }
        }
        return false;
    }

    // Draws frame `frame` over the canvas.
    void draw(int frame) {
        const SavedImage& image = gif_->SavedImages[frame];
        const GifImageDesc& d = image.ImageDesc;
        for (int y = 0; y < d.Height; ++y) {
            for (int x = 0; x < d.Width; ++x) {
                canvas_[static_cast<std::size_t>((d.Top + y) * gif_->SWidth + d.Left + x)] =
                    image.RasterBits[y * d.Width + x];
            }
        }
    }

    decode::Rgb pixel(int x, int y) const {
        const GifColorType& c = gif_->SColorMap->Colors[canvas_[static_cast<std::size_t>(y * gif_->SWidth + x)]];
        return {c.Red, c.Green, c.Blue};
    }

private:
    GifFileType* gif_ = nullptr;
    std::vector<GifPixelType> canvas_;
};

// Row 0 at the left, position 0 at the bottom, 14 pixels a cell.
decode::Rgb dot_centre(const GifPlayback& gif, unsigned row, unsigned position) {
    const int pitch = gif.width() / static_cast<int>(decode::STRIPS);
    return gif.pixel(static_cast<int>(row) * pitch + pitch / 2,
                     static_cast<int>(decode::LEDS_PER_STRIP - 1 - position) * pitch + pitch / 2);
}

decode::Rgb expected_dot(const decode::Rgb& led) {
    return led == decode::Rgb{} ? exports::UNLIT
                                : decode::Rgb{on_screen(led.red), on_screen(led.green), on_screen(led.blue)};
}

TEST(ShowGif, PlaysEveryPictureAtItsTimeUpright) {
    const show::ShowRun& show = played::the_show();
    const std::string path = played::scratch("show.gif");
    exports::ExportOptions options;
    options.gif_path = path;
    ASSERT_TRUE(exports::write_exports(options, show, decode::WS2812));

    GifPlayback gif(path);
    EXPECT_EQ(gif.width(), exports::PITCH * 16);
    EXPECT_EQ(gif.height(), exports::PITCH * 30);
    EXPECT_TRUE(gif.loops());

    // The whole run on the show clock, and a frame for every change that
    // lasts a step.
    const ShowTime zero = static_cast<ShowTime>(show.run.show_clock_zero);
    const ShowTime end = static_cast<ShowTime>(show.run.end_time) - zero;
    const std::vector<exports::ShownPicture> shown =
        exports::shown_pictures(show.decoded.frames, decode::WS2812, show.run.show_clock_zero, 0, end);
    EXPECT_EQ(static_cast<std::size_t>(gif.frames()), exports::gif_frames(shown, end).size());
    unsigned total = 0;
    for (int f = 0; f < gif.frames(); ++f) {
        EXPECT_GT(gif.delay(f), 0U);
        total += gif.delay(f);
    }
    EXPECT_NEAR(total * 10.0, sim::to_ms(end), 5.0);

    // At every step with no change within 10 ms either side, every dot shows
    // that moment's picture.
    const ShowTime blue_screen = static_cast<ShowTime>(played::cue(19)) - zero + 100 * MS;
    std::size_t next_shown = 0;
    const decode::Picture* on_matrix = shown.front().picture;
    ShowTime frame_start = 0;
    unsigned steps_checked = 0;
    bool blue_screen_seen = false;
    for (int f = 0; f < gif.frames(); ++f) {
        gif.draw(f);
        const ShowTime frame_end = frame_start + gif.delay(f) * 10 * MS;
        for (ShowTime t = frame_start + 5 * MS; t < frame_end; t += 10 * MS) {
            while (next_shown < shown.size() && shown[next_shown].from <= t) {
                on_matrix = shown[next_shown++].picture;
            }
            const bool settled = (next_shown == 0 || shown[next_shown - 1].from <= t - 10 * MS) &&
                                 (next_shown == shown.size() || shown[next_shown].from > t + 10 * MS);
            if (!settled) {
                continue;
            }
            ++steps_checked;
            for (unsigned row = 0; row < decode::STRIPS; ++row) {
                for (unsigned position = 0; position < decode::LEDS_PER_STRIP; ++position) {
                    ASSERT_EQ(dot_centre(gif, row, position), expected_dot((*on_matrix)[row][position]))
                        << "row " << row << " position " << position << " at " << sim::to_ms(t) << " ms";
                }
            }
            EXPECT_EQ(gif.pixel(0, 0), exports::BOARD) << "between the dots";

            // One picture known without the decoder: the dim blue screen
            // fills positions 0..22 of every row with blue 34.
            if (t <= blue_screen && blue_screen < t + 10 * MS) {
                blue_screen_seen = true;
                for (unsigned row = 0; row < decode::STRIPS; ++row) {
                    for (unsigned position = 0; position < decode::LEDS_PER_STRIP; ++position) {
                        const decode::Rgb lit{0, 0, on_screen(34)};
                        EXPECT_EQ(dot_centre(gif, row, position), position <= 22 ? lit : exports::UNLIT);
                    }
                }
            }
        }
        frame_start = frame_end;
    }
    EXPECT_TRUE(blue_screen_seen);
    EXPECT_GT(steps_checked, 3000U);
}

}  // namespace gif_tests
