// What the show looks like from inside the chip image, watched through the
// core's hooks: writes to the frame buffer while a frame is in flight, the
// ready flag's rises, the cue index's changes, the moment the show begins,
// how long TIM2's handler runs and how long a frame takes to draw.
#pragma once

#include <cstdint>
#include <vector>

#include "emu/cortex_m3.hpp"
#include "emu/measurements.hpp"
#include "show/show_run.hpp"

namespace emu {

class ShowWatch {
public:
    // Attaches to the core; the image must have the show's symbols.
    explicit ShowWatch(CortexM3& core);
    ShowWatch(const ShowWatch&) = delete;
    ShowWatch& operator=(const ShowWatch&) = delete;

    const ShowMeasurements& measurements() const { return m_; }
    const std::vector<sim::Time>& flag_rises() const { return flag_rises_; }
    const std::vector<show::CueChange>& cue_changes() const { return cue_changes_; }

private:
    void on_write(std::uint32_t address, unsigned size, std::uint32_t value);

    CortexM3& core_;
    std::uint32_t cue_wait_ = 0, cue_wait_end_ = 0;
    std::uint32_t frame_buffer_ = 0, frame_buffer_size_ = 0;
    std::uint32_t ready_flag_ = 0;
    std::uint32_t cue_index_ = 0;

    ShowMeasurements m_;
    std::vector<sim::Time> flag_rises_;
    std::vector<show::CueChange> cue_changes_;
    bool show_began_ = false;
    std::uint64_t tim2_entered_at_ = 0;
    bool in_tim2_ = false;
    std::uint64_t flag_rose_at_ = 0;
    bool flag_rose_ = false;
};

}  // namespace emu
