#include "decode/ws2812_decoder.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

namespace decode {

namespace {

using sim::Time;

// Times compared exactly: units are 1/72 us, windows are in ns. A window is
// turned into whole units once, the products taken in 128 bits, as a record's
// times are whatever its file says; a time then fits it as an integer
// comparison, which the millions of bits of a show need to be cheap.
struct Window {
    Time lowest;   // the first time in units that is at least the window's start
    Time highest;  // the last time in units that is at most its end; below `lowest`: none
    bool holds(Time units) const { return units >= lowest && units <= highest; }
};

// The fewest units whose ns reach `ns`: 0 for a bound at or below 0.
Time units_from(__int128 ns) { return ns <= 0 ? 0 : static_cast<Time>((ns * 72 + 999) / 1000); }

Window window(int centre_ns, int tolerance_ns) {
    const __int128 low = static_cast<__int128>(centre_ns) - tolerance_ns;
    const __int128 high = static_cast<__int128>(centre_ns) + tolerance_ns;
    if (high < 0) {
        return {1, 0};
    }
    return {units_from(low), static_cast<Time>(high * 72 / 1000)};
}

// The shortest low, in units, that is at least `ns`.
Time units_at_least(int ns) { return units_from(ns); }

// The bits one strip received between two latches.
struct Burst {
    unsigned line = 0;
    Time start = 0;
    Time last_fall = 0;
    // Eight bits a byte, the first one received in its top bit: an LED's
    // green, red and blue are then three whole bytes.
    std::vector<std::uint8_t> bytes;
    std::size_t bit_count = 0;

    void push(bool bit) {
        const unsigned place = bit_count % 8U;
        if (place == 0) {
            bytes.push_back(0);
        }
        bytes.back() = static_cast<std::uint8_t>(bytes.back() | (bit ? 0x80U >> place : 0U));
        ++bit_count;
    }
};

// Where a line's decoder hands its complete bursts and its violations.
class Sink {
public:
    virtual void complete(Burst&& burst) = 0;
    virtual void report(Violation&& violation) = 0;

protected:
    ~Sink() = default;
};

class LineDecoder {
public:
    LineDecoder(unsigned line, const LedPart& part, Sink& sink)
        : line_(line),
          part_(part),
          reset_(units_at_least(part.reset)),
          zero_high_(window(part.t0h, part.tolerance)),
          one_high_(window(part.t1h, part.tolerance)),
          low_after_{window(part.t0l, part.tolerance), window(part.t1l, part.tolerance)},
          sink_(sink) {}

    void rise(Time t) {
        if (have_fall_) {
            finish_bit(t - fall_);
        }
        if (!in_burst_) {
            burst_ = Burst{line_, t, t, {}};
            burst_.bytes.reserve(LEDS_PER_STRIP * BITS_PER_LED / 8);  // a whole frame's
            in_burst_ = true;
        }
        rise_ = t;
        high_ = true;
        have_fall_ = false;
    }

    void fall(Time t) {
        if (!high_) {
            return;
        }
        high_ = false;
        have_fall_ = true;
        fall_ = t;
        // Both windows tested, no branch on the bit itself: a show's bits
        // follow its colours, which no branch predictor guesses.
        const Time high = t - rise_;
        const bool zero = zero_high_.holds(high);
        const bool one = one_high_.holds(high);
        bit_ = one && !zero;
        if (!zero && !one) [[unlikely]] {
            odd_high(high);
        }
        burst_.last_fall = t;
    }

    // When the line, low since its last fall, will have latched.
    Time latch_due() const {
        return !have_fall_ || fall_ > sim::NEVER - reset_ ? sim::NEVER : fall_ + reset_;
    }

    // A low that has lasted a reset by `now` is a latch, whatever follows.
    void latch_if_due(Time now) {
        if (have_fall_ && now - fall_ >= reset_) {
            finish_bit(now - fall_);
        }
    }

    bool in_burst() const { return in_burst_; }
    Time burst_start() const { return burst_.start; }
    Time last_fall() const { return burst_.last_fall; }

    // Takes over the bits and the state the line reached in lockstep with
    // others: `slices` holds its bit in each word, at its line's place, and
    // `bytes` the line's bits of each whole eight of them; it rose last at
    // `rise`, has fallen since at `fall` (with `bit`) if it has, and its
    // burst's last fall is `last_fall`.
    void catch_up(const std::vector<std::uint16_t>& slices, const std::uint8_t* bytes, Time rise,
                  std::optional<Time> fall, bool bit, Time last_fall) {
        std::size_t k = 0;
        // Whole bytes at once where the burst stands at a byte's start.
        if (burst_.bit_count % 8U == 0) {
            const std::size_t whole = slices.size() / 8;
            burst_.bytes.insert(burst_.bytes.end(), bytes, bytes + whole);
            burst_.bit_count += 8 * whole;
            k = 8 * whole;
        }
        for (; k < slices.size(); ++k) {
            burst_.push(((slices[k] >> line_) & 1U) != 0U);
        }
        in_burst_ = true;
        rise_ = rise;
        high_ = !fall;
        have_fall_ = fall.has_value();
        if (fall) {
            fall_ = *fall;
            bit_ = bit;
        }
        burst_.last_fall = last_fall;
    }

    // The record ends: a low long enough by then is a latch.
    unsigned end(Time t) {
        latch_if_due(t);
        return in_burst_ ? static_cast<unsigned>(burst_.bit_count) + (have_fall_ ? 1U : 0U) : 0U;
    }

private:
    // Every bit of a show passes here: what is rare stays out of line.
    [[gnu::always_inline]] void finish_bit(Time low) {
        burst_.push(bit_);
        have_fall_ = false;
        if (low >= reset_) [[unlikely]] {
            latch();
        } else if (!low_after_[bit_].holds(low)) [[unlikely]] {
            odd_low(low);
        }
    }

    [[gnu::noinline]] void latch() {
        sink_.complete(std::move(burst_));
        burst_ = Burst{};
        in_burst_ = false;
    }

    [[gnu::cold, gnu::noinline]] void odd_high(Time high) {
        bit_ = static_cast<__int128>(high) * 1000 * 2 > static_cast<__int128>(part_.t0h + part_.t1h) * 72;
        report(rise_, fmt::format("high time {} ns fits neither a 0 ({} ns) nor a 1 ({} ns)", sim::to_ns(high),
                                  part_.t0h, part_.t1h));
    }

    [[gnu::cold, gnu::noinline]] void odd_low(Time low) {
        const int expected = bit_ ? part_.t1l : part_.t0l;
        report(fall_, fmt::format("low time {} ns after a {} is neither a bit ({} ns) nor a reset (>= {} us)",
                                  sim::to_ns(low), bit_ ? 1 : 0, expected, part_.reset / 1000));
    }

    void report(Time t, std::string what) { sink_.report({t, line_, std::move(what)}); }

    unsigned line_;
    const LedPart& part_;
    Time reset_;
    Window zero_high_;
    Window one_high_;
    Window low_after_[2];  // the low after a 0, after a 1
    Sink& sink_;
    Burst burst_;
    bool in_burst_ = false;
    bool high_ = false;
    bool have_fall_ = false;
    bool bit_ = false;
    Time rise_ = 0;
    Time fall_ = 0;
};

// Green, red, blue on the wire.
Rgb led_colour(const Burst& burst, std::size_t led) {
    const std::uint8_t* channel = burst.bytes.data() + led * (BITS_PER_LED / 8);
    return {channel[1], channel[0], channel[2]};
}

}  // namespace

// Room for more frames than the show sends.
constexpr std::size_t SHOW_FRAMES = 1024;
// The frames whose storage is backed with memory at once, ahead of them.
constexpr std::size_t POPULATED_FRAMES = 64;

struct Ws2812Decoder::State final : Sink {
    explicit State(const LedPart& p)
        : part(p),
          join_window(static_cast<Time>(p.reset) * 72 / 1000),
          reset(units_at_least(p.reset)),
          zero_high(window(p.t0h, p.tolerance)),
          one_high(window(p.t1h, p.tolerance)),
          low_after{window(p.t0l, p.tolerance), window(p.t1l, p.tolerance)} {
        lines.reserve(STRIPS);
        // A show's frames, room made once: growing would copy them all, into
        // memory touched for the first time, again and again.
        result.frames.reserve(SHOW_FRAMES);
        // A frame's bits, room made once: the lockstep keeps a word for each.
        lock.slices.reserve(LEDS_PER_STRIP * BITS_PER_LED);
        for (unsigned line = 0; line < STRIPS; ++line) {
            lines.emplace_back(line, part, *this);
        }
    }

    // Has the kernel back the pages from the one `at` lies in up to the one
    // `bytes` further with memory now, in one call, rather than fault in
    // each as the frames first reach it: a few dozen frames ahead, as they
    // come, so that no page the frames never reach is backed. Done as the
    // frames are made, not when the storage is: a run forked in between
    // would share the pages, and each would fault again on its first
    // write. Only advice: without it the frames are made the same.
    static void populate(void* at, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
        constexpr std::uintptr_t PAGE = 4096;
        const auto begin = reinterpret_cast<std::uintptr_t>(at);
        const std::uintptr_t first = begin & ~(PAGE - 1);
        const std::uintptr_t end = (begin + bytes) & ~(PAGE - 1);
        if (end > first) {
            ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
        }
#else
        (void)at;
        (void)bytes;
#endif
    }

    void complete(Burst&& burst) override {
        pending.push_back(std::move(burst));
        completed = true;
    }

    void report(Violation&& violation) override {
        if (result.violations.size() < VIOLATIONS_KEPT) {
            result.violations.push_back(std::move(violation));
        }
        ++result.violation_count;
    }

    // Every sample of a show passes here: kept inline in samples().
    [[gnu::always_inline]] void sample(Time t, std::uint16_t levels) {
        const auto changed = static_cast<std::uint16_t>(levels ^ previous);
        const auto falling = static_cast<std::uint16_t>(changed & ~levels);
        const auto rising = static_cast<std::uint16_t>(changed & levels);
        if (t >= next_latch) {
            // The lockstep's lines latch together with the first of its falls.
            if (lock.lines != 0 && t >= lock_latch_due()) {
                leave_lockstep();
            }
            next_latch = lock.lines != 0 ? lock_latch_due() : sim::NEVER;
            for (unsigned line = ~lock.lines & 0xFFFFU; line != 0; line &= line - 1) {
                LineDecoder& decoder = lines[static_cast<unsigned>(__builtin_ctz(line))];
                decoder.latch_if_due(t);
                next_latch = std::min(next_latch, decoder.latch_due());
            }
        }
        if (lock.lines != 0 && !lock_follows(t, falling, rising)) {
            leave_lockstep();
        }
        // Lines are independent, and what they hand on is sorted later: the
        // falls and the rises of one instant are taken in two sweeps.
        for (unsigned line = falling & ~lock.lines & 0xFFFFU; line != 0; line &= line - 1) {
            lines[static_cast<unsigned>(__builtin_ctz(line))].fall(t);
        }
        if (falling != 0U) {
            // A line that fell now latches at t + reset, if nothing rises first;
            // too early a mark costs one more look, never a missed latch.
            next_latch = std::min(next_latch, t > sim::NEVER - reset ? sim::NEVER : t + reset);
        }
        for (unsigned line = rising & ~lock.lines & 0xFFFFU; line != 0; line &= line - 1) {
            lines[static_cast<unsigned>(__builtin_ctz(line))].rise(t);
        }
        if (lock.lines == 0 && rising != 0U) {
            enter_lockstep(t, rising);
        }
        previous = levels;
        if (completed) {
            completed = false;
            Time horizon = t;
            for (const LineDecoder& line : lines) {
                if (line.in_burst()) {
                    horizon = std::min(horizon, line.burst_start());
                }
            }
            assemble(horizon, false);
        }
    }

    // ---- Runs ----------------------------------------------------------------
    //
    // A stream's bit periods come as runs of stores (sim::PinRun), which
    // repeat their times every period. Once the lockstep's lines have risen
    // at a store, the run's next period of stores is taken whole where those
    // lines each fall once, in windows that hold, and rise together again at
    // its last store: as lock_follows would take its changes one by one,
    // without them. Anything else goes change by change through sample().

    // The stores of a period from a rise at slot `rise`, by their place m
    // after it (1 .. slots; the last is the next rise): how long after the
    // rise each lies, and what a fall there makes: whether its high time
    // fits a bit and its low to the next rise fits that bit, and which bit.
    // What the changes between places whose levels are held in every period
    // make of the lockstep is worked out once; only the changes next to a
    // varying place are looked at period by period.
    struct RunPlan {
        static constexpr unsigned PLACES = sim::PinRun::MAX_SLOTS + 1;
        // Levels at a place: `held`, or the varying levels at `at` of the
        // rise's period's and the next one's (`mask` all ones).
        struct Source {
            unsigned at = 0;
            std::uint16_t mask = 0;
            std::uint16_t held = 0;
            std::uint16_t of(const std::uint16_t* row) const {
                return static_cast<std::uint16_t>((row[at] & mask) | held);
            }
        };
        // A change looked at period by period: from one place to the next.
        struct Change {
            Source before;
            Source after;
            bool rise = false;       // at the last place: the lockstep's rise
            std::uint16_t fits = 0;  // all ones where a fall there may be
            std::uint16_t ones = 0;  // all ones where what falls there is a 1
        };
        unsigned rise = UINT32_MAX;
        bool usable = false;   // the rise's own levels are held, and the held changes follow the lockstep
        unsigned varying = 0;  // varying slots, each period's levels apart
        std::array<Source, PLACES> source{};
        std::array<Time, PLACES> after{};
        std::array<bool, PLACES> bit{};
        std::array<Change, PLACES> looked_at{};
        unsigned looked_at_count = 0;
        std::uint16_t held_fallen = 0;
        std::uint16_t held_ones = 0;
    };

    RunPlan plan(const sim::PinRun& r, unsigned rise) const {
        RunPlan p;
        p.rise = rise;
        std::array<unsigned, sim::PinRun::MAX_SLOTS> rank{};
        for (unsigned j = 0; j < r.slots; ++j) {
            rank[j] = p.varying;
            p.varying += r.varying >> j & 1U;
        }
        std::array<bool, RunPlan::PLACES> fits{};
        for (unsigned m = 0; m <= r.slots; ++m) {
            const unsigned j = (rise + m) % r.slots;
            if ((r.varying >> j & 1U) != 0U) {
                p.source[m] = {(m > 0 && j <= rise ? p.varying : 0U) + rank[j], 0xFFFF, 0};
            } else {
                p.source[m] = {0, 0, r.held[j]};
            }
            p.after[m] = m == 0 ? 0 : r.offset[j] + (j <= rise ? r.period : 0) - r.offset[rise];
            if (m > 0 && m < r.slots) {
                const Time high = p.after[m];
                const Time low = r.period - high;
                const bool zero = zero_high.holds(high);
                const bool one = one_high.holds(high);
                p.bit[m] = one && !zero;
                fits[m] = (zero || one) && low < reset && low_after[p.bit[m]].holds(low);
            }
        }
        if (p.source[0].mask != 0U) {
            return p;  // a period's first levels would be the one before's last
        }
        p.usable = true;
        for (unsigned m = 1; m <= r.slots; ++m) {
            const RunPlan::Change change{p.source[m - 1], p.source[m], m == r.slots,
                                         static_cast<std::uint16_t>(fits[m] ? 0xFFFF : 0),
                                         static_cast<std::uint16_t>(p.bit[m] ? 0xFFFF : 0)};
            if ((change.before.mask | change.after.mask) != 0U) {
                p.looked_at[p.looked_at_count++] = change;
            } else {
                p.usable = follows(change, change.before.held, change.after.held, p.held_fallen, p.held_ones) &&
                           p.usable;
            }
        }
        return p;
    }

    // Whether `change`, from levels `before` to `after`, does no more than
    // follow the lockstep: a fall of some of its lines before the last
    // place, their rise together at it. What falls goes into `fallen`, the
    // ones among it into `ones`.
    bool follows(const RunPlan::Change& change, std::uint16_t before, std::uint16_t after, std::uint16_t& fallen,
                 std::uint16_t& ones) const {
        const auto fall = static_cast<std::uint16_t>(before & ~after);
        const auto rise = static_cast<std::uint16_t>(after & ~before);
        if (change.rise) {
            return fall == 0U && rise == lock.lines;
        }
        fallen = static_cast<std::uint16_t>(fallen | fall);
        ones = static_cast<std::uint16_t>(ones | (fall & change.ones));
        return (rise | (fall & ~lock.lines) | (fall & ~change.fits)) == 0U;
    }

    void run(const sim::PinRun& r) {
        RunPlan p;
        // A latch due is looked at between changes: whole periods only
        // where no fall's latch can come due before the period's end.
        const bool whole = r.period < reset && r.begin > 0;
        const unsigned varying = r.varying_count();
        std::size_t period = r.begin / r.slots;
        unsigned slot = static_cast<unsigned>(r.begin % r.slots);
        Time start = r.start + static_cast<Time>(period) * r.period;  // of `period`
        for (std::size_t i = r.begin; i < r.end;) {
            const std::uint16_t* row = r.varied + (period - r.varied_from) * varying;
            // Just after a rise of the lockstep's lines, at the store before this one.
            const Time before = slot == 0 ? start - r.period + r.offset[r.slots - 1] : start + r.offset[slot - 1];
            if (whole && lock.lines != 0 && lock.fallen == 0 && lock.rise == before && r.end - i >= r.slots) {
                const unsigned rise = slot == 0 ? r.slots - 1 : slot - 1;
                if (rise != p.rise) {
                    p = plan(r, rise);
                }
                if (const std::size_t taken =
                        p.usable ? whole_periods(r, p, slot == 0 ? row - varying : row, (r.end - i) / r.slots) : 0) {
                    i += taken * r.slots;
                    period += taken;
                    start += taken * r.period;
                    continue;
                }
            }
            const std::uint16_t levels =
                (r.varying >> slot & 1U) != 0U ? row[r.varying_below(slot)] : r.held[slot];
            if (levels != previous) {
                sample(start + r.offset[slot], levels);
            }
            ++i;
            if (++slot == r.slots) {
                slot = 0;
                ++period;
                start += r.period;
            }
        }
    }

    // The periods of stores after the lockstep's last rise, the first one's
    // varying levels in `row`, taken whole while they can be, `most` at the
    // most: how many were taken. Each is what its changes one by one would
    // do: its falls and their bits, a latch due checked at none of them.
    std::size_t whole_periods(const sim::PinRun& r, const RunPlan& p, const std::uint16_t* row, std::size_t most) {
        const Time rise = lock.rise;
        if (previous != p.source[0].held) {
            return 0;
        }
        // Every later fall's latch lies past the first period's first.
        const auto latch_bound = [&](Time due) {
            return due <= rise + r.period ? 0 : std::min<std::size_t>(most, (due - 1 - rise) / r.period);
        };
        Time latch_due = next_latch;
        std::size_t bound = latch_bound(latch_due);
        const std::size_t at = lock.slices.size();
        lock.slices.resize(at + bound);
        std::uint16_t* slices = lock.slices.data() + at;
        std::size_t k = follow(p, row, 0, std::min<std::size_t>(bound, 1), slices);
        if (k == 1) {
            if (const std::optional<Time> fall = first_fall(r, p, row, rise)) {
                latch_due = std::min(latch_due, *fall > sim::NEVER - reset ? sim::NEVER : *fall + reset);
                bound = std::min(bound, latch_bound(latch_due));
            }
            k = follow(p, row, 1, bound, slices);
        }
        lock.slices.resize(at + k);
        if (k == 0) {
            return 0;
        }
        // The lockstep as the last period's changes leave it: its falls, then the rise.
        const Time last = rise + (k - 1) * r.period;
        const std::uint16_t* levels = row + (k - 1) * p.varying;
        for (unsigned m = 1; m < r.slots; ++m) {
            const auto fall = static_cast<std::uint16_t>(p.source[m - 1].of(levels) & ~p.source[m].of(levels));
            if (fall != 0U) {
                lock.falls().push_back({last + p.after[m], fall, p.bit[m]});
            }
        }
        lock.next_period();
        lock.fallen = 0;
        lock.rise = last + r.period;
        next_latch = latch_due;
        previous = p.source[r.slots].held;
        return k;
    }

    // Periods `from` to `to` after the rise, as whole_periods takes them:
    // each one's slice, until the first that does more than follow the
    // lockstep, whose number it returns (`to` if none does).
    std::size_t follow(const RunPlan& p, const std::uint16_t* row, std::size_t from, std::size_t to,
                       std::uint16_t* slices) const {
        if (p.varying == 1 && p.looked_at_count == 2 && !p.looked_at[1].rise &&
            p.looked_at[0].before.mask == 0 && p.looked_at[0].after.mask != 0 && p.looked_at[1].before.mask != 0 &&
            p.looked_at[1].after.mask == 0) {
            return follow_data(p, row, from, to, slices);
        }
        switch (p.looked_at_count) {
        case 1: return follow<1>(p, row, from, to, slices);
        case 2: return follow<2>(p, row, from, to, slices);
        case 3: return follow<3>(p, row, from, to, slices);
        default: return follow<RunPlan::PLACES>(p, row, from, to, slices);
        }
    }

    // The same where one slot alone varies, between two held ones, and no
    // change next to it is the rise: a stream's data, the lines that are 0
    // falling at it, those that are 1 at the next slot. Without a branch a
    // period, for the show's thousands of them.
    std::size_t follow_data(const RunPlan& p, const std::uint16_t* row, std::size_t from, std::size_t to,
                            std::uint16_t* slices) const {
        const RunPlan::Change into = p.looked_at[0];
        const RunPlan::Change out_of = p.looked_at[1];
        const std::uint16_t* data = row + into.after.at;
        const std::uint16_t steps = lock.lines;
        const std::uint16_t before = into.before.held;
        const std::uint16_t after = out_of.after.held;
        for (std::size_t k = from; k < to; ++k) {
            const std::uint16_t x = data[k];
            const auto fall_into = static_cast<std::uint16_t>(before & ~x);
            const auto fall_out = static_cast<std::uint16_t>(x & ~after);
            const auto fallen = static_cast<std::uint16_t>(p.held_fallen | fall_into | fall_out);
            const auto wrong = static_cast<std::uint16_t>(
                (x & ~before) | (after & ~x) | ((fall_into | fall_out) & ~steps) | (fall_into & ~into.fits) |
                (fall_out & ~out_of.fits) | (fallen ^ steps));
            if (wrong != 0U) {
                return k;
            }
            slices[k] = static_cast<std::uint16_t>(p.held_ones | (fall_into & into.ones) | (fall_out & out_of.ones));
        }
        return to;
    }

    // The same with the changes looked at known in number, at most CHANGES:
    // the show's one varying slot makes two, each a few operations.
    template <unsigned CHANGES>
    std::size_t follow(const RunPlan& p, const std::uint16_t* row, std::size_t from, std::size_t to,
                       std::uint16_t* slices) const {
        // Copied out of the plan: the slices written could otherwise be it.
        const unsigned count = CHANGES < RunPlan::PLACES ? CHANGES : p.looked_at_count;
        std::array<RunPlan::Change, CHANGES> changes;
        std::copy_n(p.looked_at.begin(), count, changes.begin());
        const std::uint16_t steps = lock.lines;
        const std::uint16_t held_fallen = p.held_fallen;
        const std::uint16_t held_ones = p.held_ones;
        const std::size_t varying = p.varying;
        for (std::size_t k = from; k < to; ++k) {
            const std::uint16_t* levels = row + k * varying;
            std::uint16_t fallen = held_fallen;
            std::uint16_t ones = held_ones;
            std::uint16_t wrong = 0;
            for (unsigned n = 0; n < count; ++n) {
                const RunPlan::Change& change = changes[n];
                const std::uint16_t before = change.before.of(levels);
                const std::uint16_t after = change.after.of(levels);
                const auto fall = static_cast<std::uint16_t>(before & ~after);
                const auto rise = static_cast<std::uint16_t>(after & ~before);
                if (change.rise) {
                    wrong = static_cast<std::uint16_t>(wrong | fall | (rise ^ steps));
                } else {
                    wrong = static_cast<std::uint16_t>(wrong | rise | (fall & ~steps) | (fall & ~change.fits));
                    fallen = static_cast<std::uint16_t>(fallen | fall);
                    ones = static_cast<std::uint16_t>(ones | (fall & change.ones));
                }
            }
            if ((wrong | (fallen ^ steps)) != 0U) {
                return k;
            }
            slices[k] = ones;
        }
        return to;
    }

    // The first fall of the period whose rise, at `rise`, has its varying levels in `row`.
    static std::optional<Time> first_fall(const sim::PinRun& r, const RunPlan& p, const std::uint16_t* row,
                                          Time rise) {
        for (unsigned m = 1; m < r.slots; ++m) {
            if ((p.source[m - 1].of(row) & ~p.source[m].of(row)) != 0U) {
                return rise + p.after[m];
            }
        }
        return std::nullopt;
    }

    // ---- Lockstep ------------------------------------------------------------
    //
    // The lines of a frame mostly move together: they rise at one instant,
    // and fall in a few groups, one per bit value. While a set of lines does
    // so and every time of theirs fits its window, they are followed as one:
    // each high time and low is checked once for all the lines that share
    // it, and their bits are kept a word per bit period, a line's bit at its
    // place. Anything else (a latch, a time off its window, a line out of
    // step) hands each line its state back first, and the sample is taken
    // line by line: what is found, and in what order, stays the same.

    // Lines that fell at one instant, after the lockstep's last rise.
    struct FallGroup {
        Time time;
        std::uint16_t lines;
        bool bit;
    };

    // The groups of one bit period, at most one a line: a line falls once
    // between two rises. Held in place, the two periods' in turn: vectors
    // swapped at every bit of a show stall the next read of their pointers.
    struct FallGroups {
        std::array<FallGroup, STRIPS> groups;
        unsigned count = 0;
        const FallGroup* begin() const { return groups.data(); }
        const FallGroup* end() const { return groups.data() + count; }
        bool empty() const { return count == 0; }
        const FallGroup& front() const { return groups[0]; }
        void clear() { count = 0; }
        void push_back(const FallGroup& g) { groups[count++] = g; }
    };

    struct Lockstep {
        std::uint16_t lines = 0;  // none: no lockstep
        Time rise = 0;            // the last rise, of all of them
        std::uint16_t fallen = 0;  // since that rise
        std::array<FallGroups, 2> periods;  // the falls since that rise, and in the bit period before it
        unsigned current = 0;               // of `periods`: since that rise
        std::vector<std::uint16_t> slices;  // the bits since the lockstep began

        FallGroups& falls() { return periods[current]; }
        const FallGroups& falls() const { return periods[current]; }
        const FallGroups& previous_falls() const { return periods[current ^ 1U]; }
        void next_period() {
            current ^= 1U;
            falls().clear();
        }
    };

    void enter_lockstep(Time t, std::uint16_t rising) {
        lock.lines = rising;
        lock.rise = t;
        lock.fallen = 0;
        lock.periods[0].clear();
        lock.periods[1].clear();
        lock.slices.clear();
    }

    // Takes the lockstep's part of a sample as one, if it can: false, and
    // nothing taken, where a line on its own would do more than push a bit.
    [[gnu::always_inline]] bool lock_follows(Time t, std::uint16_t falling, std::uint16_t rising) {
        const auto fall = static_cast<std::uint16_t>(falling & lock.lines);
        const auto rise = static_cast<std::uint16_t>(rising & lock.lines);
        if (rise != 0U) {
            if (fall != 0U || rise != lock.lines || lock.fallen != lock.lines) {
                return false;
            }
            std::uint16_t ones = 0;
            for (const FallGroup& g : lock.falls()) {
                const Time low = t - g.time;
                if (low >= reset || !low_after[g.bit].holds(low)) {
                    return false;
                }
                ones = static_cast<std::uint16_t>(ones | (g.bit ? g.lines : 0U));
            }
            lock.slices.push_back(ones);
            lock.next_period();
            lock.fallen = 0;
            lock.rise = t;
            return true;
        }
        if (fall != 0U) {
            const Time high = t - lock.rise;
            const bool zero = zero_high.holds(high);
            const bool one = one_high.holds(high);
            if (!zero && !one) {
                return false;
            }
            lock.falls().push_back({t, fall, one && !zero});
            lock.fallen = static_cast<std::uint16_t>(lock.fallen | fall);
        }
        return true;
    }

    // When the first of the lines that fell since the last rise will have
    // latched, as latch_due() of each would say.
    Time lock_latch_due() const {
        if (lock.falls().empty()) {
            return sim::NEVER;
        }
        const Time first = lock.falls().front().time;
        return first > sim::NEVER - reset ? sim::NEVER : first + reset;
    }

    // Each line's bits of every whole eight slices, a byte each, the first
    // slice in the top bit: line n's bytes from `line_bytes[n * groups]`.
    void transpose_slices() {
        const std::size_t groups = lock.slices.size() / 8;
        line_bytes.resize(groups * STRIPS);
        const std::uint16_t* slice = lock.slices.data();
        for (std::size_t g = 0; g < groups; ++g, slice += 8) {
            std::uint64_t low = 0;
            std::uint64_t high = 0;
            for (unsigned b = 0; b < 8; ++b) {  // slice b in byte 7 - b: its bits leave in the top bit
                low |= std::uint64_t{static_cast<std::uint8_t>(slice[b])} << (8U * (7U - b));
                high |= std::uint64_t{static_cast<std::uint8_t>(slice[b] >> 8U)} << (8U * (7U - b));
            }
            low = transpose_bits(low);
            high = transpose_bits(high);
            for (unsigned line = 0; line < 8; ++line) {
                line_bytes[line * groups + g] = static_cast<std::uint8_t>(low >> (8U * line));
                line_bytes[(line + 8) * groups + g] = static_cast<std::uint8_t>(high >> (8U * line));
            }
        }
    }

    // An 8 x 8 bit matrix, a row a byte, transposed: bit j of byte i goes to
    // bit i of byte j (Hacker's Delight, 7-3).
    static std::uint64_t transpose_bits(std::uint64_t x) {
        std::uint64_t t = (x ^ (x >> 7U)) & 0x00AA00AA00AA00AAULL;
        x ^= t ^ (t << 7U);
        t = (x ^ (x >> 14U)) & 0x0000CCCC0000CCCCULL;
        x ^= t ^ (t << 14U);
        t = (x ^ (x >> 28U)) & 0x00000000F0F0F0F0ULL;
        return x ^ t ^ (t << 28U);
    }

    void leave_lockstep() {
        transpose_slices();
        const std::size_t groups = lock.slices.size() / 8;
        for (unsigned rest = lock.lines; rest != 0; rest &= rest - 1) {
            const auto line = static_cast<unsigned>(__builtin_ctz(rest));
            const auto bit = static_cast<std::uint16_t>(1U << line);
            const FallGroup* now = group_of(lock.falls(), bit);
            const FallGroup* before = group_of(lock.previous_falls(), bit);
            LineDecoder& decoder = lines[line];
            const Time last_fall = now != nullptr ? now->time : before != nullptr ? before->time : decoder.last_fall();
            decoder.catch_up(lock.slices, line_bytes.data() + line * groups, lock.rise,
                             now != nullptr ? std::optional(now->time) : std::nullopt, now != nullptr && now->bit,
                             last_fall);
        }
        lock.lines = 0;
    }

    static const FallGroup* group_of(const FallGroups& groups, std::uint16_t bit) {
        for (const FallGroup& g : groups) {
            if ((g.lines & bit) != 0U) {
                return &g;
            }
        }
        return nullptr;
    }

    // Bursts that overlap in time, or follow within a reset, make one frame.
    // A frame is done once no burst still to come can join it: every one
    // starts at `horizon` or later.
    void assemble(Time horizon, bool last) {
        std::sort(pending.begin(), pending.end(), [](const Burst& a, const Burst& b) {
            return a.start != b.start ? a.start < b.start : a.line < b.line;
        });
        std::size_t i = 0;
        while (i < pending.size()) {
            Time end = pending[i].last_fall;
            std::uint16_t strips = 0;
            std::size_t j = i;
            for (; j < pending.size(); ++j) {
                const Burst& burst = pending[j];
                // A second burst on a strip, or one after a latch, starts the next frame.
                const bool after_latch = burst.start >= end && burst.start - end >= join_window;
                if (j > i && (after_latch || (strips & (1U << burst.line)) != 0U)) {
                    break;
                }
                end = std::max(end, burst.last_fall);
                strips = static_cast<std::uint16_t>(strips | (1U << burst.line));
            }
            if (!last && (horizon < end || horizon - end < join_window)) {
                break;
            }
            emit(i, j, end, strips);
            i = j;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(i));
    }

    void emit(std::size_t first, std::size_t end_index, Time end, std::uint16_t strips) {
        if (result.frames.size() == MAX_FRAMES) {
            throw std::length_error(fmt::format("more than {} frames", MAX_FRAMES));
        }
        for (std::size_t k = first; k < end_index; ++k) {
            const Burst& burst = pending[k];
            const std::size_t leds = burst.bit_count / BITS_PER_LED;
            if (burst.bit_count != LEDS_PER_STRIP * BITS_PER_LED) {
                report({burst.start, burst.line,
                        fmt::format("{} bits: {} a strip of {} LEDs", burst.bit_count,
                                    burst.bit_count % BITS_PER_LED != 0 ? "not whole LEDs for" : "not a frame for",
                                    LEDS_PER_STRIP)});
            }
            for (std::size_t led = 0; led < std::min<std::size_t>(leds, LEDS_PER_STRIP); ++led) {
                shown[burst.line][led] = led_colour(burst, led);
            }
        }
        std::vector<Frame>& frames = result.frames;
        if (frames.size() % POPULATED_FRAMES == 0 && frames.size() < frames.capacity()) {
            populate(frames.data() + frames.size(),
                     std::min(POPULATED_FRAMES, frames.capacity() - frames.size()) * sizeof(Frame));
        }
        // Built where it stays: a frame is some 1.5 kB.
        Frame& frame = result.frames.emplace_back();
        frame.index = static_cast<unsigned>(result.frames.size() - 1);
        frame.start = pending[first].start;
        frame.end = end;
        frame.strips = strips;
        frame.leds = shown;
    }

    const LedPart& part;
    Time join_window;
    Time reset;  // a low this long latches, on every line
    Window zero_high;
    Window one_high;
    Window low_after[2];  // the low after a 0, after a 1
    std::vector<LineDecoder> lines;
    Lockstep lock;
    std::vector<std::uint8_t> line_bytes;  // transpose_slices()
    std::vector<Burst> pending;  // complete, not yet in a frame
    bool completed = false;
    Time next_latch = sim::NEVER;
    std::uint16_t previous = 0;
    Picture shown{};
    Decoding result;
};

Ws2812Decoder::Ws2812Decoder(const LedPart& part) : state_(std::make_unique<State>(part)) {}

Ws2812Decoder::~Ws2812Decoder() = default;

void Ws2812Decoder::sample(sim::Time time, std::uint16_t levels) { state_->sample(time, levels); }

void Ws2812Decoder::samples(std::span<const sim::PinSample> piece) {
    State& s = *state_;
    for (const sim::PinSample& sample : piece) {
        s.sample(sample.time, sample.levels);
    }
}

void Ws2812Decoder::run(const sim::PinRun& run) { state_->run(run); }

Decoding Ws2812Decoder::finish(sim::Time end_of_record) {
    State& s = *state_;
    if (s.lock.lines != 0) {
        s.leave_lockstep();
    }
    for (LineDecoder& line : s.lines) {
        s.result.unlatched_bits += line.end(end_of_record);
    }
    s.assemble(sim::NEVER, true);
    std::sort(s.result.violations.begin(), s.result.violations.end(), [](const Violation& a, const Violation& b) {
        return a.time != b.time ? a.time < b.time : a.line < b.line;
    });
    return std::move(s.result);
}

const LedPart* find_led_part(std::string_view name) {
    for (const LedPart& part : LED_PARTS) {
        if (part.name == name) {
            return &part;
        }
    }
    return nullptr;
}

Decoding decode_ws2812(const sim::PortTrace& port_b, const LedPart& part, sim::Time end_of_record) {
    Ws2812Decoder decoder(part);
    decoder.samples(port_b);
    return decoder.finish(end_of_record);
}

std::string picture_hex(const Picture& picture) {
    std::string hex;
    hex.reserve(STRIPS * LEDS_PER_STRIP * 6);
    for (const auto& strip : picture) {
        for (const Rgb& led : strip) {
            fmt::format_to(std::back_inserter(hex), "{:02x}{:02x}{:02x}", led.red, led.green, led.blue);
        }
    }
    return hex;
}

}  // namespace decode
