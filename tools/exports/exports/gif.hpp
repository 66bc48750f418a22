// The show as an animated GIF, drawn as the matrix view draws it.
#pragma once

#include <string>
#include <vector>

#include "exports/show_pictures.hpp"

namespace exports {

struct GifFrame {
    const decode::Picture* picture = nullptr;
    unsigned centiseconds = 0;  // how long it shows; never 0
};

// GIF counts time in steps of 10 ms. Each picture's start is rounded to the
// nearest step on the stretch's own clock, so rounding never adds up along
// the show and the whole lasts `to` - `from` to within 5 ms; a picture
// rounded to no time at all gives way to the next, and pictures that would
// look alike make one frame.
std::vector<GifFrame> gif_frames(const std::vector<ShownPicture>& shown, ShowTime to);

// Writes the frames as a GIF that loops; each frame after the first holds
// only the rectangle of LEDs that changed. Throws std::runtime_error when
// the file cannot be written.
void write_gif(const std::string& path, const std::vector<GifFrame>& frames);

}  // namespace exports
