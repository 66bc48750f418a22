// ledshow-sim: plays the show on the virtual board, the firmware compiled for
// the PC, and reports it cue by cue.
#include "cli/show_command.hpp"
#include "cli/tool_main.hpp"
#include "show/play_show.hpp"

int main(int argc, char** argv) {
    CLI::App app{"Plays the LED show on the virtual board", "ledshow-sim"};
    cli::ShowOptions options;
    cli::add_show_options(app, options);
    cli::describe_tool(app);
    if (const auto status = cli::parse(app, argc, argv)) {
        return *status;
    }
    return cli::guarded(app, [&] {
        const show::ShowRun show = show::play_show(options.run_options(), options.part(), options.led_record());
        return cli::report_and_write(app.get_name(), options, show, "the virtual board");
    });
}
