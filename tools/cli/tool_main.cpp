#include "cli/tool_main.hpp"

#include <cmath>
#include <exception>
#include <iostream>

#include <fmt/format.h>

#ifndef LEDSHOW_VERSION
#define LEDSHOW_VERSION "unknown"
#endif

// A sanitizer's report must not look like a run's or a capture's problem:
// it is the tool's own failure.
extern "C" const char* __asan_default_options() { return "exitcode=3"; }
extern "C" const char* __ubsan_default_options() { return "exitcode=3"; }

namespace cli {

void describe_tool(CLI::App& app) {
    app.set_version_flag("--version", app.get_name() + " " + LEDSHOW_VERSION);
    app.footer(EXIT_STATUS_HELP);
}

std::optional<int> parse(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << app.get_name() << ": " << e.what() << " (--help lists the options)\n";
        return BAD_INPUT;
    }
    return std::nullopt;
}

int guarded(const CLI::App& app, const std::function<int()>& work) {
    try {
        return work();
    } catch (const std::exception& e) {
        std::cerr << app.get_name() << ": " << e.what() << '\n';
        return BAD_INPUT;
    }
}

CLI::Validator finite_within(double low, double high) {
    return CLI::Validator(
        [low, high](const std::string& text) {
            double value = 0;
            std::size_t used = 0;
            try {
                value = std::stod(text, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used != text.size() || !std::isfinite(value) || value < low || value > high) {
                return fmt::format("{} is not a number from {} to {}", text, low, high);
            }
            return std::string();
        },
        fmt::format("NUMBER in [{} - {}]", low, high));
}

}  // namespace cli
