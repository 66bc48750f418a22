// A tool's command line: each option writes into a variable of the tool's
// own and is checked as it is read. The parser's code lives in one source
// behind this type, so it is compiled once, not in every tool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace CLI {
class App;
}  // namespace CLI

namespace cli {

// What a check of an option throws: said as "OPTION: WHY" in one line.
struct BadOption : std::runtime_error {
    BadOption(std::string option_name, const std::string& why) : std::runtime_error(why), option(std::move(option_name)) {}
    std::string option;
};

class CommandLine {
public:
    // Adds --version and the exit statuses (tool_main.hpp) to the help.
    CommandLine(const std::string& name, const std::string& description);
    ~CommandLine();
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    const std::string& name() const { return name_; }

    // A file that must exist: a required positional (no leading dashes) or
    // an option.
    void existing_file(const std::string& name, std::string& path, const std::string& help);
    // Free text; `check` returns why a value is refused, or nothing.
    void text(const std::string& name, std::string& value, const std::string& help,
              std::function<std::string(const std::string&)> check = {});
    // One of `allowed`.
    void choice(const std::string& name, std::string& value, const std::string& help,
                const std::vector<std::string>& allowed);
    // Any of `allowed`, the option repeatable.
    void choices(const std::string& name, std::vector<std::string>& values, const std::string& help,
                 const std::vector<std::string>& allowed);
    // A finite number within [low, high].
    void number(const std::string& name, double& value, const std::string& help, double low, double high);
    // A TCP port, 1..65535; none if not given.
    void port(const std::string& name, std::optional<std::uint16_t>& value, const std::string& help);
    // A flag that only makes sense beside the option `needs`, if one is named.
    void flag(const std::string& name, bool& value, const std::string& help, const std::string& needs = {});
    // A repeatable option whose every value `take` reads; it throws BadOption
    // for one it cannot use.
    void each(const std::string& name, std::function<void(const std::string&)> take, const std::string& help);
    // A check of the options together once all are read; throws BadOption.
    void after_reading(std::function<void()> check);
    // Replaces the help's closing words (the exit statuses by default).
    void footer(const std::string& text);

    // Reads the command line. --help and --version print and give
    // AS_EXPECTED, a bad option a one-line error and BAD_INPUT; nothing if
    // the tool goes on.
    std::optional<int> parse(int argc, char** argv);

    // Runs a tool's work: whatever escapes it becomes one line on standard
    // error and BAD_INPUT (an image or file the tool cannot use).
    int guarded(const std::function<int()>& work) const;

private:
    std::string name_;
    std::unique_ptr<CLI::App> app_;
};

}  // namespace cli
