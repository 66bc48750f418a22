// The server over real sockets: one client, loopback only, sessions that
// end cleanly however the client leaves.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "fake_target.hpp"
#include "gdb/packet.hpp"
#include "gdb/server.hpp"

namespace gdb {
namespace {

using gdb_test::FakeTarget;

// A client socket whose reads give up after a few seconds: no test hangs.
class Client {
public:
    explicit Client(std::uint16_t port, const char* host = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval timeout{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, host, &address.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { close(); }
    bool connected() const { return connected_; }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    void send(std::string_view bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
    // Reads until `count` bytes came, or the server closed or went quiet.
    std::string receive(std::size_t count) {
        std::string got;
        while (got.size() < count) {
            char buffer[256];
            const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - got.size()), 0);
            if (n <= 0) {
                break;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    // Acks and one whole packet, up to its checksum.
    std::string receive_packet() {
        std::string got;
        for (;;) {
            const std::size_t end = got.find('#', got.find('$'));
            if (end != std::string::npos && got.size() >= end + 3) {
                return got;
            }
            const std::string more = receive(1);
            if (more.empty()) {
                return got;
            }
            got += more;
        }
    }
    std::string exchange(std::string_view payload) {
        send(frame(payload));
        return receive_packet();
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

class GdbServer : public ::testing::Test {
protected:
    FakeTarget target;
    Server server{0};
    std::future<Server::End> session = std::async(std::launch::async, [this] { return server.serve(target); });

    Server::End session_end() {
        EXPECT_EQ(session.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the session never ended";
        return session.get();
    }
};

TEST_F(GdbServer, ServesAClientUntilItDetaches) {
    Client gdb(server.port());
    ASSERT_TRUE(gdb.connected());
    EXPECT_EQ(gdb.exchange("?"), "+" + frame("S05"));
    // A bad checksum asks for the packet again; an oversized one gets an error; the session goes on.
    gdb.send("$g#00");
    EXPECT_EQ(gdb.receive(1), "-");
    EXPECT_EQ(gdb.exchange(std::string(MAX_PAYLOAD + 10, '0')), "+" + frame("E01"));
    gdb.send("$m2000");  // cut short by the next packet
    EXPECT_EQ(gdb.exchange("m20000000,2"), "-+" + frame("0000"));
    // A nack gets the last packet again.
    gdb.send("-");
    EXPECT_EQ(gdb.receive_packet(), frame("0000"));
    EXPECT_EQ(gdb.exchange("D"), "+" + frame("OK"));
    EXPECT_EQ(session_end(), Server::End::Detached);
    EXPECT_TRUE(target.detached);
}

TEST_F(GdbServer, RefusesASecondClientWhileServingOne) {
    Client first(server.port());
    EXPECT_EQ(first.exchange("?"), "+" + frame("S05"));
    Client second(server.port());
    second.send(frame("?"));
    EXPECT_EQ(second.receive(1), "") << "closed without an answer";
    EXPECT_EQ(server.refused(), 1U);
    EXPECT_EQ(first.exchange("pf"), "+" + frame("00010008")) << "the first goes on";
    first.send(frame("k"));
    EXPECT_EQ(session_end(), Server::End::Killed);
}

TEST_F(GdbServer, ADroppedConnectionEndsTheSession) {
    Client gdb(server.port());
    EXPECT_EQ(gdb.exchange("?"), "+" + frame("S05"));
    gdb.close();
    EXPECT_EQ(session_end(), Server::End::Dropped);
    EXPECT_FALSE(target.killed);
    EXPECT_FALSE(target.detached);
}

TEST_F(GdbServer, ADropWhileTheTargetRunsStopsItAndEndsTheSession) {
    target.endless = true;
    Client gdb(server.port());
    gdb.send(frame("c"));
    EXPECT_EQ(gdb.receive(1), "+");
    gdb.close();
    EXPECT_EQ(session_end(), Server::End::Dropped);
}

TEST_F(GdbServer, CtrlCStopsARunningTarget) {
    target.endless = true;
    Client gdb(server.port());
    gdb.send(frame("c"));
    EXPECT_EQ(gdb.receive(1), "+");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gdb.send("\x03");
    EXPECT_EQ(gdb.receive_packet(), frame("S02"));
    EXPECT_GT(target.time_us, 0U);
    gdb.send(frame("D"));
    EXPECT_EQ(session_end(), Server::End::Detached);
}

TEST_F(GdbServer, ACtrlCWhileHaltedDoesNotStopTheNextRun) {
    Client gdb(server.port());
    EXPECT_EQ(gdb.exchange("?"), "+" + frame("S05"));
    gdb.send("\x03");
    EXPECT_EQ(gdb.exchange("c"), "+" + frame("W00")) << "ran to the end";
    gdb.send(frame("k"));
    EXPECT_EQ(session_end(), Server::End::Killed);
}

// A target whose runs end the process from inside, as the board's end does.
struct Ending : FakeTarget {
    Server* server = nullptr;
    Stop resume(const gdb::InterruptCheck&) override {
        server->announce_exit(3);
        return Stop{};
    }
    gdb::MonitorRun run_until_show_time(std::uint64_t, const gdb::InterruptCheck&) override {
        server->announce_exit(0);
        return Stop{};
    }
};

TEST(GdbServerExit, TellsTheClientWhenTheProgramEndsWithItsProcess) {
    Ending target;
    Server server(0);
    target.server = &server;
    for (const bool monitor : {false, true}) {
        auto session = std::async(std::launch::async, [&] { return server.serve(target); });
        Client gdb(server.port());
        if (monitor) {
            // GDB would read a stop packet here as the command's hex output:
            // the end goes in words, then the command's reply.
            EXPECT_EQ(gdb.exchange("qRcmd," + to_hex("until 99")),
                      "+" + frame("O" + to_hex("the run ended: nothing more to debug\n")));
            EXPECT_EQ(gdb.receive_packet(), frame("OK"));
        } else {
            EXPECT_EQ(gdb.exchange("c"), "+" + frame("W03"));
        }
        gdb.close();
        EXPECT_EQ(session.get(), Server::End::Dropped);
    }
    server.announce_exit(0);  // no client: nothing to tell, nothing to break
}

TEST(GdbServerAddress, ListensOnTheLoopbackAddressOnly) {
    FakeTarget target;
    Server server(0);
    // Another address of the loopback network reaches any socket bound to all addresses.
    Client elsewhere(server.port(), "127.0.0.2");
    EXPECT_FALSE(elsewhere.connected());
    EXPECT_THROW(Server{server.port()}, std::runtime_error) << "the port is taken";
}

}  // namespace
}  // namespace gdb
