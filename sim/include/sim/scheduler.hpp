// Models that have something to do at a future time say when; the scheduler
// runs them in time order. Nothing is ticked.
#pragma once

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
        for (EventSource* s : sources_) {
            if (s->due <= until && (next == nullptr || s->due < next->due)) {
                next = s;
            }
        }
        if (next == nullptr) {
            return false;
        }
        now_ = next->due;
        next->due = NEVER;
        next->on_due(now_);
        return true;
    }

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
};

}  // namespace sim
