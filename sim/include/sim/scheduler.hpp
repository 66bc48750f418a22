// Models that have something to do at a future time say when; the scheduler
// runs them in time order. Nothing is ticked.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/time.hpp"

namespace sim {

class EventSource {
public:
    virtual ~EventSource() = default;
    // Called at `due`; the source sets its next `due` (or NEVER) itself.
    virtual void on_due(Time now) = 0;
    Time due = NEVER;
};

class Scheduler {
public:
    void add(EventSource& source) { sources_.push_back(&source); }

    Time now() const { return now_; }

    // A count of what a waiting CPU must look at: an exception made pending,
    // a write into memory. Models call for it; the CPU side and sources that
    // run ahead watch it.
    std::uint64_t attention() const { return attention_; }
    void call_attention() { ++attention_; }

    // For a source inside on_due: whether it may go on to its next event at
    // `next` in the same call. It may while no other source is due before it
    // (ties go to the others), the run's bound allows, and nothing has called
    // for attention since it was called. It then moves time on itself.
    bool may_run_ahead(Time next) const { return next < limit_ && attention_ == attention_at_call_; }
    void run_ahead_to(Time next) { now_ = next; }

    Time next_due() const {
        Time best = NEVER;
        for (const EventSource* s : sources_) {
            best = s->due < best ? s->due : best;
        }
        return best;
    }

    // Runs the earliest event, if it is due at or before `until`; false if none is.
    bool run_next(Time until) {
        EventSource* next = nullptr;
        Time after = NEVER;  // when the next other source is due
        for (EventSource* s : sources_) {
            if (next == nullptr || s->due < next->due) {
                if (next != nullptr) {
                    after = next->due < after ? next->due : after;
                }
                next = s;
            } else {
                after = s->due < after ? s->due : after;
            }
        }
        if (next == nullptr || next->due > until) {
            seen_next_due_ = next == nullptr ? NEVER : next->due;
            return false;
        }
        now_ = next->due;
        next->due = NEVER;
        limit_ = until < after ? until + 1 : after;
        attention_at_call_ = attention_;
        next->on_due(now_);
        return true;
    }

    // The earliest due as the last run_next that ran nothing found it: what
    // next_due() says until a source's due changes, without a second scan
    // for a caller that knows nothing has run or been written since.
    Time seen_next_due() const { return seen_next_due_; }

    // Runs every event due at or before `until`, in time order (ties in the
    // order the sources were added), then stands at `until`.
    void run_until(Time until) {
        while (run_next(until)) {
        }
        if (until > now_) {
            now_ = until;
        }
    }

private:
    Time now_ = 0;
    std::vector<EventSource*> sources_;
    std::uint64_t attention_ = 0;
    std::uint64_t attention_at_call_ = 0;
    Time limit_ = 0;
    Time seen_next_due_ = 0;
};

}  // namespace sim
