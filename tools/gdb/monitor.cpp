#include "gdb/monitor.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

namespace gdb {

namespace {

constexpr std::string_view USAGE =
    "monitor commands:\n"
    "  time        board time and show clock\n"
    "  until MS    run on until the show clock reads MS milliseconds, then stop\n"
    "  cue N       run on until cue N's action begins, then stop\n"
    "  reg NAME    a peripheral's registers (TIM2, DMA1, ...), read without side effects\n"
    "  reset       back to reset, halted before the first instruction\n";

std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
            ++i;
        }
        const std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') {
            ++i;
        }
        if (i > start) {
            words.push_back(text.substr(start, i - start));
        }
    }
    return words;
}

template <typename Number>
std::optional<Number> decimal(std::string_view word) {
    Number value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc{} || end != word.data() + word.size()) {
        return std::nullopt;
    }
    return value;
}

std::string stopped_line(Target& target, const Stop& stop) {
    switch (stop.reason) {
    case Stop::Reason::Interrupted: return "interrupted: " + target.describe_time() + "\n";
    case Stop::Reason::Exited: return "the show ended before that\n";
    case Stop::Reason::Fault: return "the core locked up before that\n";
    case Stop::Reason::Watchpoint: return "stopped on a watchpoint first: " + target.describe_time() + "\n";
    case Stop::Reason::Trap: break;
    }
    return "stopped: " + target.describe_time() + "\n";
}

// A stop, or the target's reason for not running, under the command's name.
MonitorResult ran(Target& target, const MonitorRun& run, std::string_view verb) {
    if (const auto* stop = std::get_if<Stop>(&run)) {
        return {stopped_line(target, *stop), *stop};
    }
    return {std::string(verb) + ": " + std::get<std::string>(run) + "\n", std::nullopt};
}

}  // namespace

MonitorResult run_monitor(Target& target, std::string_view command, const InterruptCheck& interrupted) {
    const std::vector<std::string_view> words = words_of(command);
    const std::string_view verb = words.empty() ? std::string_view{} : words[0];
    if (verb == "time" && words.size() == 1) {
        return {target.describe_time() + "\n", std::nullopt};
    }
    if (verb == "until" && words.size() == 2) {
        if (const auto ms = decimal<std::uint64_t>(words[1])) {
            return ran(target, target.run_until_show_time(*ms, interrupted), "until");
        }
        return {"until: MS is a whole number of milliseconds on the show clock\n", std::nullopt};
    }
    if (verb == "cue" && words.size() == 2) {
        if (const auto cue = decimal<std::uint32_t>(words[1])) {
            return ran(target, target.run_to_cue(*cue, interrupted), "cue");
        }
        return {"cue: N is a cue's number, from 0\n", std::nullopt};
    }
    if (verb == "reg" && words.size() == 2) {
        if (auto text = target.describe_peripheral(words[1])) {
            return {std::move(*text), std::nullopt};
        }
        return {"reg: no peripheral named " + std::string(words[1]) + "\n", std::nullopt};
    }
    if (verb == "reset" && words.size() == 1) {
        target.reset();
        return {"reset: halted before the first instruction\n", Stop{}};
    }
    if (verb.empty() || verb == "help") {
        return {std::string(USAGE), std::nullopt};
    }
    return {"unknown monitor command: " + std::string(command) + "\n" + std::string(USAGE), std::nullopt};
}

}  // namespace gdb
