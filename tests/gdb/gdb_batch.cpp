#include "gdb_batch.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace gdb_test {

std::string run_gdb(std::uint16_t port, const std::vector<std::string>& commands, const std::string& program,
                    const std::function<bool(const std::string&)>& interrupt_when, std::chrono::seconds time_limit) {
    // Line by line, not in blocks, so that what it prints is seen as it prints it.
    std::vector<std::string> arguments = {"stdbuf", "-oL", "-eL", "gdb-multiarch", "-batch", "-nx", "-x", LEDSHOW_GDB_SCRIPT,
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
    const auto give_up = std::chrono::steady_clock::now() + time_limit;
    bool interrupted = false, timed_out = false;
    std::string output;
    for (;;) {
        pollfd readable{pipe_ends[0], POLLIN, 0};
        if (::poll(&readable, 1, 10) > 0) {
            char buffer[512];
            const ssize_t n = ::read(pipe_ends[0], buffer, sizeof buffer);
            if (n <= 0) {
                break;  // gdb has gone
            }
            output.append(buffer, static_cast<std::size_t>(n));
        }
        if (interrupt_when && !interrupted && interrupt_when(output)) {
            ::kill(gdb, SIGINT);
            interrupted = true;
        }
        if (!timed_out && std::chrono::steady_clock::now() > give_up) {
            ::kill(gdb, SIGKILL);
            timed_out = true;
        }
    }
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(gdb, &status, 0);
    if (timed_out) {
        output += "\ngdb-multiarch killed: still running after " + std::to_string(time_limit.count()) + " s\n";
    }
    return output;
}

}  // namespace gdb_test
