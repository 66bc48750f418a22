// PB0..PB15 of a run, decoded on the caller's side as the run's process
// streams them, so that the record is never handed over whole; kept as
// well where a VCD is to be written from it.
#pragma once

#include "show/show_run.hpp"

namespace show {

// Whether the result keeps the record of PB0..PB15 (a VCD is written from
// it) or only what it decodes to.
enum class LedRecord { Kept, Dropped };

class LedStream {
public:
    LedStream(const decode::LedPart& part, LedRecord record);

    // `options`, with PB0..PB15 streamed to this.
    sim::RunOptions feeding(const sim::RunOptions& options);
    // The show of the run this was fed by.
    ShowRun finish(sim::RunResult run);

private:
    const decode::LedPart& part_;
    LedRecord record_;
    decode::Ws2812Decoder decoder_;
    sim::PortTrace kept_;
};

}  // namespace show
