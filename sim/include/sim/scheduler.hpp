// Models that have something to do at a future time say when; the scheduler
// runs them in time order. Nothing is ticked.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/time.hpp"

namespace sim {

// When a source is next due, NEVER for not at all. Setting it earlier
// lowers its scheduler's bound on every source's due, so that the CPU's
// frequent small steps of time find nothing due without a look at each.
class Due {
public:
    Due& operator=(Time time) {
        time_ = time;
        if (time < *earliest_) {
            *earliest_ = time;
        }
        return *this;
    }
    operator Time() const { return time_; }
    // The bound this one lowers: its scheduler's.
    void bind(Time& earliest) {
        earliest_ = &earliest;
        if (time_ < earliest) {
            earliest = time_;
        }
    }

private:
    inline static Time unbound_ = 0;  // a source in no scheduler keeps no bound
    Time time_ = NEVER;
    Time* earliest_ = &unbound_;
};

class EventSource {
public:
    virtual ~EventSource() = default;
    // Called at `due`; the source sets its next `due` (or NEVER) itself.
    virtual void on_due(Time now) = 0;
    Due due;
};

class Scheduler {
public:
    void add(EventSource& source) {
        sources_.push_back(&source);
        source.due.bind(earliest_);
    }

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
    // For such a source: the time below which may_run_ahead holds, while no
    // model calls for attention.
    Time run_ahead_limit() const { return attention_ == attention_at_call_ ? limit_ : 0; }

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
            earliest_ = seen_next_due_;
            return false;
        }
        now_ = next->due;
        next->due = NEVER;
        limit_ = until < after ? until + 1 : after;
        attention_at_call_ = attention_;
        next->on_due(now_);
        return true;
    }

    // Stands at `until` if no source can be due by then (true), as
    // run_until would, without looking at each; false, nothing done, where
    // one may be.
    bool pass_idle_to(Time until) {
        if (until >= earliest_) {
            return false;
        }
        if (until > now_) {
            now_ = until;
        }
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
    // At or below every source's due: where `until` lies below it, nothing
    // is due by then.
    Time earliest_ = NEVER;
};

}  // namespace sim
