// What the session holder (`wrenctl attach`) reads from a command on its
// local socket, and what a command reads from the holder: a byte stream of
// length-prefixed messages, cut anywhere (the input's first byte sets the
// piece size). A message that decodes must encode back to the same bytes'
// meaning, and the reader must stop for good once the stream breaks the
// protocol.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "fuzz/support/fuzz_input.h"
#include "host/wrenctl/attach_protocol.h"

namespace {

using wren::fuzz::broken;
using namespace wren::host::attach;

bool same(const Message& a, const Message& b) {
    return a.type == b.type && a.channel == b.channel && a.payload == b.payload && a.text == b.text &&
           a.words == b.words && a.number == b.number;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t piece = 1u + data[0];
    const std::span<const uint8_t> stream(data + 1, size - 1);
    Reader reader;
    bool failed = false;
    for (size_t at = 0; at < stream.size(); at += piece) {
        const bool ok = reader.feed(stream.subspan(at, std::min(piece, stream.size() - at)));
        if (failed && ok) {
            broken("the reader went on after the stream broke the protocol");
        }
        failed = !ok;
        while (auto message = reader.next()) {
            Reader again;
            if (!again.feed(encode(*message))) {
                broken("a decoded message does not encode to one that decodes");
            }
            const auto copy = again.next();
            if (!copy || !same(*copy, *message)) {
                broken("a decoded message does not encode back to itself");
            }
        }
    }
    return 0;
}
