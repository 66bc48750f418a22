#include "show/led_stream.hpp"

#include <span>

namespace show {

LedStream::LedStream(const decode::LedPart& part, LedRecord record) : part_(part), record_(record), decoder_(part) {
    if (record == LedRecord::Kept) {
        kept_.reserve(sim::LogicAnalyser::LED_PORT_CAPACITY);
        sim::prefer_huge_pages(kept_);
    }
}

sim::RunOptions LedStream::feeding(const sim::RunOptions& options) {
    sim::RunOptions streamed = options;
    streamed.stream = sim::PortStream{
        sim::PORT_B,
        [this](std::span<const sim::PinSample> samples) {
            decoder_.samples(samples);
            if (record_ == LedRecord::Kept) {
                kept_.insert(kept_.end(), samples.begin(), samples.end());
            }
        },
        [this](const sim::PinRun& run) {
            decoder_.run(run);
            if (record_ == LedRecord::Kept) {
                run.changes(kept_.empty() ? 0 : kept_.back().levels, [this, &run](sim::Time time, std::uint16_t levels) {
                    kept_.push_back({time, levels, run.driven});
                });
            }
        }};
    return streamed;
}

ShowRun LedStream::finish(sim::RunResult run) {
    if (run.reason == sim::StopReason::Crashed || run.reason == sim::StopReason::Watchdog) {
        return collect_show(std::move(run), part_);  // what it streamed is not its record
    }
    decode::Decoding decoded = decoder_.finish(run.end_time);
    run.trace.ports[sim::PORT_B] = std::move(kept_);
    return collect_show(std::move(run), std::move(decoded));
}

}  // namespace show
