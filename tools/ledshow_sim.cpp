// ledshow-sim: plays the show on the virtual board, the firmware compiled for
// the PC, and reports it cue by cue.
#include "cli/show_command.hpp"
#include "cli/tool_main.hpp"
#include "show/play_show.hpp"

int main(int argc, char** argv) {
    cli::CommandLine command_line{"ledshow-sim", "Plays the LED show on the virtual board"};
    cli::ShowOptions options;
    cli::add_show_options(command_line, options);
    if (const auto status = command_line.parse(argc, argv)) {
        return *status;
    }
    return command_line.guarded([&] {
        const show::ShowRun show = show::play_show(options.run_options(), options.part(), options.led_record());
        return cli::report_and_write(command_line.name(), options, show, "the virtual board");
    });
}
