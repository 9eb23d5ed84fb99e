// wrenctl's RFC 2217 client, fed what a server (or anything listening on
// the port it was pointed at) can send: data, negotiations, com-port
// answers and notifications, cut anywhere. The input is split into pieces
// whose lengths come from the input itself; after each piece the client's
// answers are taken as the transport takes them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "fuzz/support/fuzz_input.h"
#include "host/wrenctl/rfc2217.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace wren::host::rfc2217;
    wren::fuzz::FuzzInput in(std::span(data, size));
    ClientCodec codec;
    codec.begin();
    size_t fed = 0;
    size_t received = 0;
    size_t answered = codec.take_output().size();
    while (!in.empty()) {
        const auto piece = in.bytes(1u + in.u8());
        fed += piece.size();
        codec.feed(piece);
        received += codec.take_data().size();
        answered += codec.take_output().size();
        if (received > fed) {
            wren::fuzz::broken("more data than the server sent");
        }
        // Each negotiation is answered at most once, in three bytes.
        if (answered > 64 + 3 * fed) {
            wren::fuzz::broken("the answers grow out of proportion");
        }
    }
    (void)codec.com_port();
    (void)codec.modem_state();
    return 0;
}
