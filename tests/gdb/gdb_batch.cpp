#include "gdb_batch.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace gdb_test {

std::string run_gdb(std::uint16_t port, const std::vector<std::string>& commands, const std::string& program,
                    const std::function<bool()>& interrupt_when) {
    std::vector<std::string> arguments = {"gdb-multiarch", "-batch", "-nx", "-x", LEDSHOW_GDB_SCRIPT,
                                          "-ex", "set pagination off",
                                          "-ex", "target remote 127.0.0.1:" + std::to_string(port)};
    for (const std::string& command : commands) {
        arguments.insert(arguments.end(), {"-ex", command});
    }
    if (!program.empty()) {
        arguments.push_back(program);
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) {
        return "no pipe";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    pid_t gdb = 0;
    const int spawned = ::posix_spawnp(&gdb, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    if (spawned != 0) {
        ::close(pipe_ends[0]);
        return "cannot start gdb-multiarch";
    }
    std::thread interrupter;
    if (interrupt_when) {
        interrupter = std::thread([gdb, &interrupt_when] {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!interrupt_when() && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ::kill(gdb, SIGINT);
        });
    }
    std::string output;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_ends[0]);
    if (interrupter.joinable()) {
        interrupter.join();
    }
    int status = 0;
    ::waitpid(gdb, &status, 0);
    return output;
}

}  // namespace gdb_test
