#include "cli/command_line.hpp"

#include <cmath>
#include <exception>
#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/tool_main.hpp"

#ifndef LEDSHOW_VERSION
#define LEDSHOW_VERSION "unknown"
#endif

// A sanitizer's report must not look like a run's or a capture's problem:
// it is the tool's own failure.
extern "C" const char* __asan_default_options() { return "exitcode=3"; }
extern "C" const char* __ubsan_default_options() { return "exitcode=3"; }

namespace cli {

namespace {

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

// The parser says a check's refusal as it says its own.
template <typename Work>
void as_validation(const Work& work) {
    try {
        work();
    } catch (const BadOption& e) {
        throw CLI::ValidationError(e.option, e.what());
    }
}

}  // namespace

CommandLine::CommandLine(const std::string& name, const std::string& description)
    : name_(name), app_(std::make_unique<CLI::App>(description, name)) {
    app_->set_version_flag("--version", name + " " + LEDSHOW_VERSION);
    app_->footer(EXIT_STATUS_HELP);
}

CommandLine::~CommandLine() = default;

void CommandLine::existing_file(const std::string& name, std::string& path, const std::string& help) {
    CLI::Option* option = app_->add_option(name, path, help)->check(CLI::ExistingFile);
    if (name.front() != '-') {
        option->required();
    }
}

void CommandLine::text(const std::string& name, std::string& value, const std::string& help,
                       std::function<std::string(const std::string&)> check) {
    CLI::Option* option = app_->add_option(name, value, help);
    if (check) {
        option->check(std::move(check));
    }
}

void CommandLine::choice(const std::string& name, std::string& value, const std::string& help,
                         const std::vector<std::string>& allowed) {
    app_->add_option(name, value, help)->check(CLI::IsMember(allowed));
}

void CommandLine::choices(const std::string& name, std::vector<std::string>& values, const std::string& help,
                          const std::vector<std::string>& allowed) {
    app_->add_option(name, values, help)->check(CLI::IsMember(allowed));
}

void CommandLine::number(const std::string& name, double& value, const std::string& help, double low, double high) {
    app_->add_option(name, value, help)->check(finite_within(low, high));
}

void CommandLine::port(const std::string& name, std::optional<std::uint16_t>& value, const std::string& help) {
    app_->add_option(name, value, help)->check(CLI::Range(1, 65535));
}

void CommandLine::flag(const std::string& name, bool& value, const std::string& help, const std::string& needs) {
    CLI::Option* option = app_->add_flag(name, value, help);
    if (!needs.empty()) {
        option->needs(needs);
    }
}

void CommandLine::each(const std::string& name, std::function<void(const std::string&)> take,
                       const std::string& help) {
    app_->add_option_function<std::vector<std::string>>(
            name,
            [take = std::move(take)](const std::vector<std::string>& values) {
                as_validation([&] {
                    for (const std::string& value : values) {
                        take(value);
                    }
                });
            },
            help)
        ->take_all();
}

void CommandLine::after_reading(std::function<void()> check) {
    app_->parse_complete_callback([check = std::move(check)] { as_validation(check); });
}

void CommandLine::footer(const std::string& text) { app_->footer(text); }

std::optional<int> CommandLine::parse(int argc, char** argv) {
    try {
        app_->parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app_->exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app_->exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app_->exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << name_ << ": " << e.what() << " (--help lists the options)\n";
        return BAD_INPUT;
    }
    return std::nullopt;
}

int CommandLine::guarded(const std::function<int()>& work) const {
    try {
        return work();
    } catch (const std::exception& e) {
        std::cerr << name_ << ": " << e.what() << '\n';
        return BAD_INPUT;
    }
}

}  // namespace cli
