// ledshow-emu: runs the chip image itself, instruction by instruction, on the
// virtual board's models, and reports the show as the chip plays it.
#include "cli/show_command.hpp"
#include "cli/tool_main.hpp"
#include "emu/emulated_show.hpp"

int main(int argc, char** argv) {
    CLI::App app{"Runs the firmware image on the virtual board", "ledshow-emu"};
    std::string image;
    double cpi = emu::DEFAULT_CPI;
    cli::ShowOptions options;
    app.add_option("image", image, "the firmware image (ELF)")->required()->check(CLI::ExistingFile);
    app.add_option("--cpi", cpi, "core cycles per instruction")->check(cli::finite_within(0.5, 10.0));
    cli::add_show_options(app, options);
    cli::describe_tool(app);
    if (const auto status = cli::parse(app, argc, argv)) {
        return *status;
    }
    return cli::guarded(app, [&] {
        const emu::EmulatedShow run = emu::play_image(image, options.run_options(), options.part(), cpi);
        return cli::report_and_write(options, run.show, "the emulated chip image", emu::format_measurements(run));
    });
}
