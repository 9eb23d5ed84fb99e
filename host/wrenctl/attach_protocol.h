// What `wrenctl attach` (the session holder) and the other wrenctl commands
// say to each other over the holder's local socket, without I/O.
//
// A command that finds a holder for its device runs on the holder's session
// instead of opening one of its own (which would reset the chip): it opens
// the channels it uses, sends payloads on them and receives what the device
// sends on them, as it would on the link itself; the holder keeps the link,
// the handshake and the Meta readiness, and serves several commands at
// once. Requests ask the holder itself for something (the host's network
// interface, its state, its end).
//
// Every message: a 32-bit little-endian length (of what follows), a type
// byte, then the body:
//
//   command -> holder
//     Hello      revision text: the command's build (must be the holder's)
//     Open       channel: declare it ready and receive its payloads
//     Send       channel, payload: one payload (1..1019 bytes) on a channel
//     Request    words, each ended by a NUL ("net", "stats")
//   holder -> command
//     Welcome    text: what the session reaches ("wren-sim at ...")
//     Refused    text: why the holder will not serve this command
//     Opened     channel: an Open is done; what a newcomer on the channel
//                needed to see of it (replayed Data) came before this
//     PeerReady  channel: the device has declared it ready
//     Data       channel, payload: one payload from the device
//     Drained    32-bit count of the command's Sends that have left the
//                holder for the wire (all of them when it equals what the
//                command sent)
//     Reply      status byte (an exit status), then text: a Request's answer
//     Ended      text: the session ends (the link broke, a detach)
//
// Channels are payload channels (0..10). A message longer than kMaxMessage
// or one that does not decode ends the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/link/channel.h"

namespace wren::host::attach {

enum class Type : uint8_t {
    Hello = 1,
    Open = 2,
    Send = 3,
    Request = 4,
    Welcome = 10,
    Refused = 11,
    PeerReady = 12,
    Data = 13,
    Drained = 14,
    Reply = 15,
    Ended = 16,
    Opened = 17,
};

// Room for the largest payload and for request words and texts.
inline constexpr size_t kMaxMessage = 64 * 1024;
inline constexpr size_t kMaxRequestWords = 64;

struct Message {
    Type type = Type::Hello;
    ChannelId channel = ChannelId::Input;  // Open, Send, Opened, PeerReady, Data
    std::vector<uint8_t> payload;          // Send, Data
    std::string text;                      // Hello, Welcome, Refused, Reply, Ended
    std::vector<std::string> words;        // Request
    uint32_t number = 0;                   // Drained: the count; Reply: the status
};

std::vector<uint8_t> encode(const Message& message);

// Messages from a byte stream.
class Reader {
public:
    // Takes bytes as they arrive. False once the stream has broken the
    // protocol (too long, not decodable): `error()` says how, and nothing
    // more is read.
    bool feed(std::span<const uint8_t> bytes);
    std::optional<Message> next();
    const std::string& error() const {
        return error_;
    }

private:
    void parse();

    std::vector<uint8_t> buffer_;
    std::deque<Message> messages_;
    std::string error_;
};

// One message's body from its type and bytes (tests and Reader). Nothing,
// with `error` set, when it does not decode.
std::optional<Message> decode(Type type, std::span<const uint8_t> body, std::string& error);

// Convenience builders.
Message hello(std::string revision);
Message open(ChannelId channel);
Message send(ChannelId channel, std::span<const uint8_t> payload);
Message request(std::vector<std::string> words);
Message welcome(std::string text);
Message refused(std::string text);
Message opened(ChannelId channel);
Message peer_ready(ChannelId channel);
Message data(ChannelId channel, std::span<const uint8_t> payload);
Message drained(uint32_t count);
Message reply(uint8_t status, std::string text);
Message ended(std::string text);

}  // namespace wren::host::attach
