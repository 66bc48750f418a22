#include <fcntl.h>
#include <gif_lib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "exports/gif.hpp"
#include "exports/matrix_view.hpp"

namespace exports {

namespace {

constexpr ShowTime UNITS_PER_CENTISECOND = 10 * sim::UNITS_PER_MS;

ShowTime centiseconds(ShowTime units) {
    return units >= 0 ? (units + UNITS_PER_CENTISECOND / 2) / UNITS_PER_CENTISECOND
                      : -((-units + UNITS_PER_CENTISECOND / 2) / UNITS_PER_CENTISECOND);
}

std::uint32_t packed(const decode::Rgb& c) {
    return (std::uint32_t{c.red} << 16) | (std::uint32_t{c.green} << 8) | c.blue;
}

// The colour table: exact when the show has few enough colours (this one
// has about ten), else a 6 x 7 x 6 cube that every colour is rounded into.
class Palette {
public:
    explicit Palette(const std::vector<DotColours>& pictures) {
        add(BOARD);
        add(UNLIT);
        for (const DotColours& picture : pictures) {
            for (const decode::Rgb& c : picture) {
                add(c);
            }
        }
        if (colours_.size() > 256) {
            index_.clear();
            colours_.clear();
            cube_ = true;
            for (int r = 0; r < 6; ++r) {
                for (int g = 0; g < 7; ++g) {
                    for (int b = 0; b < 6; ++b) {
                        colours_.push_back({static_cast<std::uint8_t>(r * 51), static_cast<std::uint8_t>(g * 255 / 6),
                                            static_cast<std::uint8_t>(b * 51)});
                    }
                }
            }
        }
    }

    GifPixelType operator[](const decode::Rgb& c) const {
        if (cube_) {
            const auto step = [](int value, int steps) { return (value * (steps - 1) + 127) / 255; };
            return static_cast<GifPixelType>((step(c.red, 6) * 7 + step(c.green, 7)) * 6 + step(c.blue, 6));
        }
        return index_.at(packed(c));
    }

    std::unique_ptr<ColorMapObject, void (*)(ColorMapObject*)> map() const {
        int size = 2;
        while (size < static_cast<int>(colours_.size())) {
            size *= 2;
        }
        std::vector<GifColorType> entries(static_cast<std::size_t>(size), GifColorType{0, 0, 0});
        for (std::size_t i = 0; i < colours_.size(); ++i) {
            entries[i] = {colours_[i].red, colours_[i].green, colours_[i].blue};
        }
        return {GifMakeMapObject(size, entries.data()), GifFreeMapObject};
    }

private:
    void add(const decode::Rgb& c) {
        if (index_.emplace(packed(c), static_cast<GifPixelType>(colours_.size())).second) {
            colours_.push_back(c);
        }
    }

    std::map<std::uint32_t, GifPixelType> index_;
    std::vector<decode::Rgb> colours_;
    bool cube_ = false;
};

// The cells whose dots changed, as a rectangle of the view in pixels.
struct Box {
    int left = VIEW_WIDTH;
    int top = VIEW_HEIGHT;
    int right = 0;
    int bottom = 0;

    void add_cell(unsigned row, unsigned position) {
        left = std::min(left, cell_left(row));
        top = std::min(top, cell_top(position));
        right = std::max(right, cell_left(row) + PITCH);
        bottom = std::max(bottom, cell_top(position) + PITCH);
    }
    bool empty() const { return right <= left; }
};

Box changed_cells(const DotColours* before, const DotColours& now) {
    Box box;
    for (unsigned led = 0; led < decode::LEDS; ++led) {
        if (before == nullptr || (*before)[led] != now[led]) {
            box.add_cell(led / decode::LEDS_PER_STRIP, led % decode::LEDS_PER_STRIP);
        }
    }
    return box;
}

class GifFile {
public:
    explicit GifFile(const std::string& path) : path_(path) {
        // giflib would create the file readable by its owner only.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0) {
            throw std::runtime_error(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
        }
        int error = 0;
        gif_ = EGifOpenFileHandle(fd, &error);
        if (gif_ == nullptr) {
            ::close(fd);
            throw std::runtime_error(fmt::format("cannot write {}: {}", path, GifErrorString(error)));
        }
        EGifSetGifVersion(gif_, true);
    }
    GifFile(const GifFile&) = delete;
    GifFile& operator=(const GifFile&) = delete;
    ~GifFile() {
        if (gif_ != nullptr) {
            EGifCloseFile(gif_, nullptr);
        }
    }

    GifFileType* operator->() const { return gif_; }
    GifFileType* get() const { return gif_; }

    void check(int status) const {
        if (status != GIF_OK) {
            throw std::runtime_error(fmt::format("cannot write {}: {}", path_, GifErrorString(gif_->Error)));
        }
    }

    void close() {
        int error = 0;
        const int status = EGifCloseFile(gif_, &error);
        gif_ = nullptr;
        if (status != GIF_OK) {
            throw std::runtime_error(fmt::format("cannot write {}: {}", path_, GifErrorString(error)));
        }
    }

private:
    std::string path_;
    GifFileType* gif_ = nullptr;
};

void put_loop_forever(GifFile& gif) {
    static const GifByteType netscape[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
    static const GifByteType forever[] = {1, 0, 0};  // sub-block 1: loop count 0
    gif.check(EGifPutExtensionLeader(gif.get(), APPLICATION_EXT_FUNC_CODE));
    gif.check(EGifPutExtensionBlock(gif.get(), sizeof netscape, netscape));
    gif.check(EGifPutExtensionBlock(gif.get(), sizeof forever, forever));
    gif.check(EGifPutExtensionTrailer(gif.get()));
}

void put_delay(GifFile& gif, unsigned centiseconds) {
    const GraphicsControlBlock control{DISPOSE_DO_NOT, false, static_cast<int>(centiseconds), NO_TRANSPARENT_COLOR};
    GifByteType bytes[4];
    const std::size_t size = EGifGCBToExtension(&control, bytes);
    gif.check(EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, static_cast<int>(size), bytes));
}

void put_box(GifFile& gif, const Palette& palette, const DotColours& dots, const Box& box) {
    gif.check(
        EGifPutImageDesc(gif.get(), box.left, box.top, box.right - box.left, box.bottom - box.top, false, nullptr));
    std::vector<GifPixelType> line(static_cast<std::size_t>(box.right - box.left));
    const GifPixelType board = palette[BOARD];
    for (int y = box.top; y < box.bottom; ++y) {
        for (int x = box.left; x < box.right; ++x) {
            const unsigned led = row_at(x) * decode::LEDS_PER_STRIP + position_at(y);
            line[static_cast<std::size_t>(x - box.left)] = in_dot(x % PITCH, y % PITCH) ? palette[dots[led]] : board;
        }
        gif.check(EGifPutLine(gif.get(), line.data(), static_cast<int>(line.size())));
    }
}

}  // namespace

std::vector<GifFrame> gif_frames(const std::vector<ShownPicture>& shown, ShowTime to) {
    std::vector<GifFrame> frames;
    if (shown.empty()) {
        return frames;
    }
    const ShowTime origin = shown.front().from;
    const ShowTime end = centiseconds(to - origin);
    DotColours look{};
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const ShowTime begins = centiseconds(shown[i].from - origin);
        const ShowTime ends = i + 1 < shown.size() ? centiseconds(shown[i + 1].from - origin) : end;
        if (ends <= begins) {
            continue;
        }
        const DotColours now = dot_colours(*shown[i].picture);
        if (!frames.empty() && now == look) {
            frames.back().centiseconds += static_cast<unsigned>(ends - begins);
            continue;
        }
        frames.push_back({shown[i].picture, static_cast<unsigned>(ends - begins)});
        look = now;
    }
    return frames;
}

void write_gif(const std::string& path, const std::vector<GifFrame>& frames) {
    std::vector<DotColours> looks;
    looks.reserve(frames.size());
    for (const GifFrame& frame : frames) {
        looks.push_back(dot_colours(*frame.picture));
    }
    const Palette palette(looks);
    const auto colour_map = palette.map();

    GifFile gif(path);
    gif.check(EGifPutScreenDesc(gif.get(), VIEW_WIDTH, VIEW_HEIGHT, 8, palette[BOARD], colour_map.get()));
    put_loop_forever(gif);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Box box = changed_cells(i == 0 ? nullptr : &looks[i - 1], looks[i]);
        put_delay(gif, frames[i].centiseconds);
        put_box(gif, palette, looks[i], box);
    }
    gif.close();
}

}  // namespace exports
