// Arbitrary bytes from a debugger's connection: the packet decoder cuts
// them up, and every packet it lets through is answered by the protocol
// against the toy target of the tests. Nothing may crash, hang or read
// outside a buffer, whatever arrives.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fake_target.hpp"
#include "gdb/packet.hpp"
#include "gdb/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    gdb_test::FakeTarget target;
    gdb::Protocol protocol(target);
    // A packet that sets the target running stops it soon: the toy target
    // asks every 1024 instructions, and a few asks are enough.
    int asks = 0;
    const gdb::InterruptCheck interrupted = [&asks] { return ++asks % 4 == 0; };

    gdb::PacketDecoder decoder;
    std::vector<gdb::Incoming> units;
    // The first byte cuts the input in two reads, as a socket may.
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = size == 0 ? 0 : data[0] % size;
    decoder.feed(bytes.substr(0, cut), units);
    decoder.feed(bytes.substr(cut), units);
    for (const gdb::Incoming& unit : units) {
        if (unit.kind == gdb::Incoming::Kind::Packet) {
            const gdb::Answer answer = protocol.answer(unit.payload, interrupted);
            if (answer.reply) {
                (void)gdb::frame(*answer.reply);
            }
        }
    }
    return 0;
}
