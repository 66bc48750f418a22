// What the board saw the firmware do that the chip would refuse, or that no
// model here implements: a clock over its limit, flash too slow for the clock,
// a bit or register nobody models. A run with findings has not shown that the
// firmware works on the chip, so every runner fails it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "sim/time.hpp"

namespace sim {

struct Finding {
    Time time = 0;      // board time, 1/72 us
    std::string what;   // one line: the register or rule, and what broke it
};

class Findings {
public:
    // A long run that keeps breaking one rule would otherwise fill memory.
    static constexpr std::size_t KEPT = 32;

    void report(Time time, std::string what) {
        if (kept_.size() < KEPT) {
            kept_.push_back({time, std::move(what)});
        }
        ++count_;
    }
    const std::vector<Finding>& kept() const { return kept_; }
    std::size_t count() const { return count_; }
    bool empty() const { return count_ == 0; }

private:
    std::vector<Finding> kept_;
    std::size_t count_ = 0;
};

}  // namespace sim
