#include <gtest/gtest.h>

#include "sim/scheduler.hpp"

namespace {

// Goes off every `period` until `last`, then never again.
class Repeating : public sim::EventSource {
public:
    Repeating(sim::Time first, sim::Time period, sim::Time last) : period_(period), last_(last) { due = first; }
    void on_due(sim::Time now) override { due = now + period_ <= last_ ? now + period_ : sim::NEVER; }

private:
    sim::Time period_;
    sim::Time last_;
};

// The emulator's block hook decides whether an event falls inside a block
// from what the scan of its last run found; it must be the earliest due as
// the events just run left it, not as they stood before.
TEST(Scheduler, AFruitlessScanLeavesTheEarliestDueAsTheEventsLeftIt) {
    sim::Scheduler scheduler;
    Repeating fast(10, 10, 30);
    Repeating slow(25, 100, 125);
    scheduler.add(fast);
    scheduler.add(slow);

    struct Case {
        sim::Time until;
        sim::Time seen;
    };
    const Case cases[] = {
        {5, 10},            // nothing run: the first due
        {10, 20},           // an event due at the bound runs, and sets the next
        {25, 30},           // a tie of order and time across two sources
        {30, 125},          // the fast source ends itself
        {200, sim::NEVER},  // nothing left
    };
    for (const Case& c : cases) {
        scheduler.run_until(c.until);
        EXPECT_EQ(scheduler.seen_next_due(), c.seen) << "until " << c.until;
        EXPECT_EQ(scheduler.seen_next_due(), scheduler.next_due()) << "until " << c.until;
    }
}

}  // namespace
