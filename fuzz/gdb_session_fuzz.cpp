// Bytes from a debugger's connection, over a real socket, to the GDB server
// as ledshow-emu runs it (the same run of the image, only shorter): the chip
// image on the emulator, halted at reset, its debug target answering, the
// show's watch and report behind it. However the bytes connect, ask, run and
// leave, the run ends in words: never a crash, a hang or a use of what the
// session's end destroyed.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "emu/emulated_show.hpp"
#include "gdb/packet.hpp"
#include "gdb/server.hpp"

namespace {

// The run ends this soon, on the show clock and before it: a `c` plays it
// through in a few milliseconds of wall time.
constexpr sim::Time RUN_END = 20 * sim::UNITS_PER_MS;

// The input as a client sends it: each line a packet's payload, framed
// with its checksum (a run's coverage stays in its own process, so the
// fuzzer could never learn to make checksums itself), a line of the one
// byte 0x03 an interrupt as it stands.
std::string packets(std::string_view input) {
    std::string bytes;
    for (std::size_t start = 0; start <= input.size();) {
        const std::size_t end = std::min(input.find('\n', start), input.size());
        const std::string_view line = input.substr(start, end - start);
        if (line == "\x03") {
            bytes += line;
        } else if (!line.empty()) {
            bytes += gdb::frame(line);
        }
        start = end + 1;
    }
    return bytes;
}

// The client: sends the bytes, reads whatever comes back, and leaves once
// all is sent and the server has nothing more to say.
void talk(std::uint16_t port, std::string_view bytes) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::abort();  // the server listens before the client starts
    }
    std::size_t sent = 0;
    bool closed_for_writing = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
        if (sent == bytes.size() && !closed_for_writing) {
            ::shutdown(s, SHUT_WR);  // the client has said all: the server sees it leave
            closed_for_writing = true;
        }
        pollfd fd{s, static_cast<short>(POLLIN | (closed_for_writing ? 0 : POLLOUT)), 0};
        if (::poll(&fd, 1, 100) <= 0) {
            continue;
        }
        if ((fd.revents & POLLOUT) != 0) {
            const ssize_t n = ::send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                sent = bytes.size();  // the server has gone
            }
        }
        if ((fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[4096];
            if (::recv(s, buffer, sizeof buffer, MSG_DONTWAIT) == 0) {
                break;  // the run has ended, and its process with it
            }
        }
    }
    ::close(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    gdb::Server server(0);  // listening before the run's process is forked: it inherits the socket
    // The client is a process of its own: a thread running while the run's
    // process is forked could hold a lock the run then waits on for ever.
    const pid_t client = ::fork();
    if (client < 0) {
        std::abort();
    }
    if (client == 0) {
        talk(server.port(), packets(std::string_view(reinterpret_cast<const char*>(data), size)));
        ::_exit(0);
    }
    sim::RunOptions options;
    options.horizon_before_tick = RUN_END;
    options.horizon_on_show_clock = RUN_END;
    const emu::EmulatedShow run =
        emu::play_image(LEDSHOW_FUZZ_IMAGE, options, decode::WS2812, {}, &server, show::LedRecord::Dropped);
    ::waitpid(client, nullptr, 0);
    // The run's process died: what the session did broke the tool.
    if (run.show.run.reason == sim::StopReason::Crashed) {
        std::abort();
    }
    return 0;
}
