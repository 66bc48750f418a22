// ledshow-sim: plays the show on the virtual board, the firmware compiled for
// the PC, and reports it cue by cue.
#include <fmt/format.h>

#include "cli/show_command.hpp"

int main(int argc, char** argv) {
    CLI::App app{"Plays the LED show on the virtual board"};
    cli::ShowOptions options;
    cli::add_show_options(app, options);
    CLI11_PARSE(app, argc, argv);

    const show::ShowRun show = show::play_show(options.run_options(), options.part());
    // What the chip would refuse fails the run, as on the emulator.
    std::string findings = fmt::format("\nFindings of the board: {}\n", show.run.finding_count);
    for (const sim::Finding& f : show.run.findings) {
        findings += fmt::format("  {:.3f} ms: {}\n", sim::to_ms(static_cast<std::int64_t>(f.time)), f.what);
    }
    return cli::report_and_write(options, show, "the virtual board", findings, show.run.finding_count != 0);
}
