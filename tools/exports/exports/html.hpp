// The show as one self-contained page that plays it in a browser: the
// matrix view on a canvas, play and pause, speed, a timeline with every cue,
// and scrubbing. No network and no framework: the frames are in the page.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "exports/show_pictures.hpp"

namespace exports {

struct PageCue {
    unsigned entry = 0;
    ShowTime time = 0;
    std::string name;
};

// The show's cue table with each cue's action.
std::vector<PageCue> show_cues();

// Writes the page for pictures shown from shown.front().from up to `to`.
// The pictures go in as the LEDs that changed from one to the next, mostly
// one byte a change, so that the whole show stays near 100 kB.
void write_player_page(std::ostream& out, const std::vector<ShownPicture>& shown, ShowTime to,
                       const std::vector<PageCue>& cues);

}  // namespace exports
