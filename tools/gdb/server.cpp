#include "gdb/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gdb/packet.hpp"
#include "gdb/protocol.hpp"

namespace gdb {

namespace {

// How often a running target looks for Ctrl-C: often enough to feel at once.
constexpr auto INTERRUPT_POLL = std::chrono::milliseconds(10);
// Units received and not yet answered, at most.
constexpr std::size_t MAX_PENDING = 64;

std::runtime_error system_error(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

// One client's session: its socket, the units it sent and not yet answered.
class Connection {
public:
    Connection(Server& server, int socket) : server_(server), socket_(socket) { server_.active_ = this; }
    ~Connection() {
        server_.active_ = nullptr;
        ::close(socket_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Server::End serve(Target& target) {
        Protocol protocol(target);
        const InterruptCheck interrupted = [this] { return interrupt_requested(); };
        for (;;) {
            while (!pending_.empty()) {
                Incoming unit = std::move(pending_.front());
                pending_.pop_front();
                if (const auto end = handle(protocol, unit, interrupted)) {
                    return *end;
                }
            }
            if (dropped_ || !wait_and_receive()) {
                return Server::End::Dropped;
            }
        }
    }

    void send_packet(std::string_view payload) {
        last_sent_ = frame(payload);
        send_raw(last_sent_);
    }

    // The target's program ends while this client waits for a reply.
    void announce_exit(int exit_code) {
        if (answering_monitor_) {
            // GDB waits for the command's reply, where a stop packet would
            // be read as hex: the end goes in words, then the reply.
            for (const std::string& line : Protocol::console_packets("the run ended: nothing more to debug\n")) {
                send_packet(line);
            }
            send_packet("OK");
            return;
        }
        send_packet(Protocol::stop_reply(Stop{Stop::Reason::Exited, WatchKind::Write, 0, exit_code}));
    }

private:
    Server& server_;
    int socket_;
    PacketDecoder decoder_;
    std::deque<Incoming> pending_;
    std::string last_sent_;
    bool dropped_ = false;
    bool interrupt_seen_ = false;
    bool answering_monitor_ = false;  // a `monitor` command is being answered
    std::chrono::steady_clock::time_point last_poll_{};

    std::optional<Server::End> handle(Protocol& protocol, const Incoming& unit, const InterruptCheck& interrupted) {
        switch (unit.kind) {
        case Incoming::Kind::Packet: {
            send_raw("+");
            interrupt_seen_ = false;  // a Ctrl-C that came while halted stops nothing
            answering_monitor_ = unit.payload.starts_with("qRcmd,");
            const Answer answer = protocol.answer(unit.payload, interrupted);
            answering_monitor_ = false;
            if (dropped_) {
                return Server::End::Dropped;
            }
            for (const std::string& line : answer.console) {
                send_packet(line);
            }
            if (answer.reply) {
                send_packet(*answer.reply);
            }
            if (answer.end == Answer::End::Detached) {
                return Server::End::Detached;
            }
            if (answer.end == Answer::End::Killed) {
                return Server::End::Killed;
            }
            break;
        }
        case Incoming::Kind::BadChecksum:
        case Incoming::Kind::Truncated: send_raw("-"); break;
        case Incoming::Kind::Oversized:
            send_raw("+");
            send_packet("E01");
            break;
        case Incoming::Kind::Nack:
            if (!last_sent_.empty()) {
                send_raw(last_sent_);
            }
            break;
        case Incoming::Kind::Ack:
        case Incoming::Kind::Interrupt: break;  // never queued
        }
        return std::nullopt;
    }

    void send_raw(std::string_view bytes) {
        while (!bytes.empty() && !dropped_) {
            const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent <= 0) {
                dropped_ = true;
                return;
            }
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    // Reads what the client sent into `pending_`; false when it has gone.
    bool receive() {
        char buffer[4096];
        const ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) {
            return true;
        }
        if (got <= 0) {
            dropped_ = true;
            return false;
        }
        std::vector<Incoming> units;
        decoder_.feed(std::string_view(buffer, static_cast<std::size_t>(got)), units);
        for (Incoming& unit : units) {
            if (unit.kind == Incoming::Kind::Interrupt) {
                interrupt_seen_ = true;
            } else if (unit.kind != Incoming::Kind::Ack && pending_.size() < MAX_PENDING) {
                // Acks ask for nothing; and GDB waits for each reply before it
                // sends more, so a client that piles up packets loses the excess.
                pending_.push_back(std::move(unit));
            }
        }
        return true;
    }

    // Blocks until the client sends something, turning others away meanwhile.
    bool wait_and_receive() {
        for (;;) {
            pollfd fds[2] = {{socket_, POLLIN, 0}, {server_.listener_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                server_.refuse_waiting_clients();
            }
            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                return receive();
            }
        }
    }

    // Asked by the running target: has the client sent Ctrl-C, or gone?
    bool interrupt_requested() {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_poll_ < INTERRUPT_POLL) {
            return false;
        }
        last_poll_ = now;
        pollfd fds[2] = {{socket_, POLLIN, 0}, {server_.listener_, POLLIN, 0}};
        if (::poll(fds, 2, 0) <= 0) {
            return false;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            server_.refuse_waiting_clients();
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            return false;
        }
        if (!receive()) {
            return true;  // nobody is left to see the target run
        }
        return std::exchange(interrupt_seen_, false);
    }
};

Server::Server(std::uint16_t port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        throw system_error("cannot open a socket");
    }
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0) {
        const auto error = system_error("cannot listen on 127.0.0.1:" + std::to_string(port));
        ::close(listener_);
        throw error;
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
}

Server::~Server() { ::close(listener_); }

void Server::refuse_waiting_clients() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client >= 0) {
        ++refused_;
        ::close(client);
    }
}

void Server::announce_exit(int exit_code) {
    if (active_ != nullptr) {
        active_->announce_exit(exit_code);
    }
}

Server::End Server::serve(Target& target) {
    int client = -1;
    while (client < 0) {
        client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0 && errno != EINTR && errno != ECONNABORTED) {
            throw system_error("cannot accept a debugger");
        }
    }
    // Small packets, each waited for: no batching delay.
    const int yes = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    Connection connection(*this, client);
    return connection.serve(target);
}

}  // namespace gdb
