/*
 * Turns the messages that the session holder and the wrenctl commands exchange into bytes and
 * back, without doing any I/O. encode writes the fields of a message in one fixed order: the Reply
 * status or Drained count first, then the channel, then the payload, text or words. decode reads
 * them back in that same order, so the two functions must change together. Reader collects bytes
 * from a stream, cuts them into complete messages with parse, and queues them for next. Once the
 * stream breaks the protocol, the Reader keeps its error and reads nothing more.
 */
#include "host/wrenctl/attach_protocol.h"

#include <algorithm>

#include "host/link/frame.h"

namespace wren::host::attach {

namespace {

constexpr size_t kLengthSize = 4;

// The message types whose body carries a channel byte. The type tests in encode and decode both
// rely on these helpers.
bool has_channel(Type type) {
    return type == Type::Open || type == Type::Send || type == Type::Opened || type == Type::PeerReady ||
           type == Type::Data;
}

bool has_payload(Type type) {
    return type == Type::Send || type == Type::Data;
}

bool has_text(Type type) {
    return type == Type::Hello || type == Type::Welcome || type == Type::Refused || type == Type::Reply ||
           type == Type::Ended;
}

// Lets a byte that names no Type be rejected before it reaches decode. Casting any byte to Type
// compiles, so only the listed cases return true.
bool known(uint8_t type) {
    switch (static_cast<Type>(type)) {
        case Type::Hello:
        case Type::Open:
        case Type::Send:
        case Type::Request:
        case Type::Welcome:
        case Type::Refused:
        case Type::PeerReady:
        case Type::Data:
        case Type::Drained:
        case Type::Reply:
        case Type::Ended:
        case Type::Opened:
            return true;
    }
    return false;
}

// Writes the least significant byte first, so 0x01020304 becomes 04 03 02 01; get_u32 reverses
// this.
void put_u32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

uint32_t get_u32(std::span<const uint8_t> bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

// Example: drained(3) encodes as 05 00 00 00 0E 03 00 00 00. The length is 5, counting the type
// byte and the four bytes of the count.
std::vector<uint8_t> encode(const Message& message) {
    std::vector<uint8_t> body;
    const Type type = message.type;
    if (type == Type::Reply) {
        // Only the low byte of number is written, so the status of a Reply must fit in 0..255.
        body.push_back(static_cast<uint8_t>(message.number));
    }
    if (type == Type::Drained) {
        put_u32(body, message.number);
    }
    if (has_channel(type)) {
        body.push_back(channel_index(message.channel));
    }
    if (has_payload(type)) {
        body.insert(body.end(), message.payload.begin(), message.payload.end());
    }
    if (has_text(type)) {
        body.insert(body.end(), message.text.begin(), message.text.end());
    }
    // Each word is followed by a NUL, so a word must not contain a NUL of its own, or decode would
    // split it in two.
    if (type == Type::Request) {
        for (const std::string& word : message.words) {
            body.insert(body.end(), word.begin(), word.end());
            body.push_back(0);
        }
    }
    std::vector<uint8_t> out;
    out.reserve(kLengthSize + 1 + body.size());
    // The length counts the type byte as well as the body, so it is never 0.
    put_u32(out, static_cast<uint32_t>(1 + body.size()));
    out.push_back(static_cast<uint8_t>(type));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Each step consumes its part of body, and the check at the end rejects any bytes left over.
std::optional<Message> decode(Type type, std::span<const uint8_t> body, std::string& error) {
    Message message;
    message.type = type;
    if (type == Type::Reply) {
        if (body.empty()) {
            error = "a reply without its status";
            return std::nullopt;
        }
        message.number = body[0];
        body = body.subspan(1);
    }
    if (type == Type::Drained) {
        if (body.size() != 4) {
            error = "a drained count of " + std::to_string(body.size()) + " bytes";
            return std::nullopt;
        }
        message.number = get_u32(body);
        // The four bytes are the whole body, because Drained has no channel and no text.
        body = {};
    }
    if (has_channel(type)) {
        if (body.empty() || body[0] >= kPayloadChannelCount) {
            error = "no payload channel";
            return std::nullopt;
        }
        message.channel = static_cast<ChannelId>(body[0]);
        body = body.subspan(1);
    }
    if (has_payload(type)) {
        // Send and Data always carry at least one byte and never more than one link frame holds.
        if (body.empty() || body.size() > kFramePayloadMax) {
            error =
                "a payload of " + std::to_string(body.size()) + " bytes (1.." + std::to_string(kFramePayloadMax) + ")";
            return std::nullopt;
        }
        message.payload.assign(body.begin(), body.end());
        body = {};
    }
    if (has_text(type)) {
        message.text.assign(body.begin(), body.end());
        body = {};
    }
    // Example: the body "net\0stats\0" gives the words "net" and "stats", while a body of "\0"
    // gives one empty word. Because the body ends in a NUL, every find stops at a NUL inside it,
    // and end + 1 never goes past the end of the body.
    if (type == Type::Request) {
        if (body.empty() || body.back() != 0) {
            error = "request words not ended";
            return std::nullopt;
        }
        auto start = body.begin();
        while (start != body.end()) {
            const auto end = std::find(start, body.end(), uint8_t{0});
            message.words.emplace_back(start, end);
            start = end + 1;
        }
        if (message.words.size() > kMaxRequestWords) {
            error = "a request of " + std::to_string(message.words.size()) + " words";
            return std::nullopt;
        }
        body = {};
    }
    if (!body.empty()) {
        error = std::to_string(body.size()) + " bytes too many";
        return std::nullopt;
    }
    return message;
}

// Bytes fed after an error are dropped, and the call keeps returning false.
bool Reader::feed(std::span<const uint8_t> bytes) {
    if (!error_.empty()) {
        return false;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    parse();
    return error_.empty();
}

void Reader::parse() {
    size_t at = 0;
    // Loops while at least a length prefix is left. A message that is only partly here stays in
    // buffer_ until more bytes arrive.
    while (error_.empty() && buffer_.size() - at >= kLengthSize) {
        const uint32_t length = get_u32(std::span(buffer_).subspan(at, kLengthSize));
        // A length of 0 would leave no room for the type byte, and kMaxMessage limits how much one
        // message can make the buffer hold.
        if (length == 0 || length > kMaxMessage) {
            error_ = "a message of " + std::to_string(length) + " bytes";
            break;
        }
        if (buffer_.size() - at - kLengthSize < length) {
            break;
        }
        const uint8_t type = buffer_[at + kLengthSize];
        const auto body = std::span(buffer_).subspan(at + kLengthSize + 1, length - 1);
        if (!known(type)) {
            error_ = "a message of unknown type " + std::to_string(type);
            break;
        }
        std::string error;
        auto message = decode(static_cast<Type>(type), body, error);
        if (!message) {
            error_ = error;
            break;
        }
        messages_.push_back(std::move(*message));
        at += kLengthSize + length;
    }
    // Drops only the messages consumed so far, and does it once per call instead of once per
    // message.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at));
}

std::optional<Message> Reader::next() {
    if (messages_.empty()) {
        return std::nullopt;
    }
    Message message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

Message hello(std::string revision) {
    Message m;
    m.type = Type::Hello;
    m.text = std::move(revision);
    return m;
}

Message open(ChannelId channel) {
    Message m;
    m.type = Type::Open;
    m.channel = channel;
    return m;
}

Message send(ChannelId channel, std::span<const uint8_t> payload) {
    Message m;
    m.type = Type::Send;
    m.channel = channel;
    m.payload.assign(payload.begin(), payload.end());
    return m;
}

Message request(std::vector<std::string> words) {
    Message m;
    m.type = Type::Request;
    m.words = std::move(words);
    return m;
}

Message welcome(std::string text) {
    Message m;
    m.type = Type::Welcome;
    m.text = std::move(text);
    return m;
}

Message refused(std::string text) {
    Message m;
    m.type = Type::Refused;
    m.text = std::move(text);
    return m;
}

Message opened(ChannelId channel) {
    Message m;
    m.type = Type::Opened;
    m.channel = channel;
    return m;
}

Message peer_ready(ChannelId channel) {
    Message m;
    m.type = Type::PeerReady;
    m.channel = channel;
    return m;
}

Message data(ChannelId channel, std::span<const uint8_t> payload) {
    // Data is built exactly like Send; only its type differs.
    Message m = send(channel, payload);
    m.type = Type::Data;
    return m;
}

Message drained(uint32_t count) {
    Message m;
    m.type = Type::Drained;
    m.number = count;
    return m;
}

Message reply(uint8_t status, std::string text) {
    Message m;
    m.type = Type::Reply;
    m.number = status;
    m.text = std::move(text);
    return m;
}

Message ended(std::string text) {
    Message m;
    m.type = Type::Ended;
    m.text = std::move(text);
    return m;
}

}  // namespace wren::host::attach
