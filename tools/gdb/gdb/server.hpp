// GDB's remote protocol over TCP, on the loopback address only: a debugger
// can change what the board does, so no other machine may reach it. One
// client at a time; a second is refused while the first is served.
#pragma once

#include <atomic>
#include <cstdint>

#include "gdb/target.hpp"

namespace gdb {

class Server {
public:
    // Listens on 127.0.0.1:`port`; 0 takes any free port. Throws
    // std::runtime_error, saying why, when it cannot.
    explicit Server(std::uint16_t port);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const { return port_; }

    enum class End : std::uint8_t { Detached, Killed, Dropped };
    // Waits for a client, then answers it until it detaches, kills the
    // target or its connection drops.
    End serve(Target& target);

    // Clients turned away because one was already being served.
    unsigned refused() const { return refused_; }

    // The target's program ends (and with it this process) while a client is
    // served: tells the client so, instead of letting the connection drop.
    void announce_exit(int exit_code);

private:
    int listener_ = -1;
    class Connection* active_ = nullptr;
    std::uint16_t port_ = 0;
    std::atomic<unsigned> refused_ = 0;

    void refuse_waiting_clients();
    friend class Connection;
};

}  // namespace gdb
