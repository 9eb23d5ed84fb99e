/*
 * Encodes and decodes the telnet byte stream. Decoder::feed walks a state machine kept in state_,
 * which survives between calls, so an IAC sequence split across chunks resumes where it stopped.
 * It reports data runs, single commands, option negotiations and subnegotiations to a Handler,
 * which may ask it to stop after any of the last three. escape, negotiation and subnegotiation
 * append encoded forms to a caller's vector. Options keeps per-option on and asked flags so that
 * each request is sent once and each peer verb is answered without a negotiation loop.
 */
#include "common/telnet/telnet.h"

namespace wren::telnet {

using Step = Decoder::State::Step;

// Returns how many bytes were consumed. This is less than bytes.size() only when stop_feeding()
// returned true after a command, negotiation or subnegotiation; the caller must feed the rest
// again later.
size_t Decoder::feed(std::span<const uint8_t> bytes, Handler& handler) {
    // Data is reported in runs straight out of `bytes`: `run_start` marks
    // the first byte of the run not yet reported. An escaped 0xFF starts a
    // run at its second IAC, which is the data value itself.
    constexpr size_t kNoRun = static_cast<size_t>(-1);
    size_t run_start = kNoRun;
    // Reports the pending run [run_start, end) if it is non-empty, then clears it.
    auto flush = [&](size_t end) {
        if (run_start != kNoRun && end > run_start) {
            handler.on_data(bytes.subspan(run_start, end - run_start));
        }
        run_start = kNoRun;
    };

    size_t i = 0;
    while (i < bytes.size()) {
        const uint8_t b = bytes[i];
        switch (state_.step) {
            case Step::Data:
                // IAC closes the run before it; the IAC itself is never data.
                if (b == kIac) {
                    flush(i);
                    state_.step = Step::Iac;
                } else if (run_start == kNoRun) {
                    run_start = i;
                }
                ++i;
                continue;
            case Step::Iac:
                ++i;
                if (b == kIac) {
                    // Example: 'a' IAC IAC 'b' reports 'a' at the first IAC, then starts a run at
                    // the second IAC, so 0xFF and 'b' come out as one run taken from the input.
                    run_start = i - 1;
                    state_.step = Step::Data;
                    continue;
                }
                // Bytes at or above kWill are verbs that take an option byte next.
                if (b >= kWill) {
                    state_.verb = b;
                    state_.step = Step::Verb;
                    continue;
                }
                if (b == kSb) {
                    state_.step = Step::SbOption;
                    continue;
                }
                // Any other byte after IAC is a one-byte command. Data mode is restored before the
                // handler runs.
                state_.step = Step::Data;
                handler.on_command(b);
                break;
            case Step::Verb:
                ++i;
                state_.step = Step::Data;
                handler.on_negotiation(state_.verb, b);
                break;
            case Step::SbOption:
                ++i;
                state_.sb_option = b;
                // Each subnegotiation starts with an empty payload and a cleared truncation flag.
                state_.sb_length = 0;
                state_.sb_truncated = false;
                state_.step = Step::SbData;
                continue;
            case Step::SbData:
                ++i;
                if (b == kIac) {
                    state_.step = Step::SbIac;
                } else if (state_.sb_length < kMaxSubnegotiation) {
                    state_.sb_payload[state_.sb_length++] = b;
                } else {
                    state_.sb_truncated = true;
                }
                continue;
            case Step::SbIac:
                if (b == kIac) {
                    ++i;
                    if (state_.sb_length < kMaxSubnegotiation) {
                        state_.sb_payload[state_.sb_length++] = b;
                    } else {
                        state_.sb_truncated = true;
                    }
                    state_.step = Step::SbData;
                    continue;
                }
                if (b != kSe) {
                    // IAC followed by anything but SE or IAC inside a
                    // subnegotiation: the peer broke off. The unfinished
                    // subnegotiation is dropped and the byte read as the
                    // command it introduces.
                    state_.step = Step::Iac;
                    // i is not advanced, so this byte is read again in the Iac step.
                    continue;
                }
                ++i;
                state_.step = Step::Data;
                handler.on_subnegotiation(state_.sb_option,
                                          std::span<const uint8_t>(state_.sb_payload.data(), state_.sb_length),
                                          state_.sb_truncated);
                break;
        }
        // A command or subnegotiation was reported.
        if (handler.stop_feeding()) {
            return i;
        }
    }
    // A trailing data run is reported here. If the chunk ends inside a sequence, state_ keeps its
    // place for the next call.
    flush(bytes.size());
    return bytes.size();
}

void escape(std::span<const uint8_t> bytes, std::vector<uint8_t>& out) {
    // Reserves at least the unescaped size; each doubled IAC may grow the vector further.
    out.reserve(out.size() + bytes.size());
    for (uint8_t b : bytes) {
        out.push_back(b);
        if (b == kIac) {
            out.push_back(b);
        }
    }
}

void negotiation(uint8_t verb, uint8_t option, std::vector<uint8_t>& out) {
    out.insert(out.end(), {kIac, verb, option});
}

void subnegotiation(uint8_t option, std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
    out.insert(out.end(), {kIac, kSb, option});
    escape(payload, out);
    // Payload IACs were doubled, so a reader sees only this IAC SE as the end.
    out.insert(out.end(), {kIac, kSe});
}

void Options::request_local(uint8_t option, std::vector<uint8_t>& out) {
    uint8_t& f = state_.flags[option];
    // Nothing is sent when the option is already on or a request is pending, so repeated calls
    // send WILL only once.
    if ((f & (kLocalOn | kLocalAsked)) != 0) {
        return;
    }
    f |= kLocalAsked;
    negotiation(kWill, option, out);
}

void Options::request_remote(uint8_t option, std::vector<uint8_t>& out) {
    uint8_t& f = state_.flags[option];
    // Same rule as request_local for the peer's side: DO goes out at most once while pending or
    // on.
    if ((f & (kRemoteOn | kRemoteAsked)) != 0) {
        return;
    }
    f |= kRemoteAsked;
    negotiation(kDo, option, out);
}

// Returns true when the option's on state changed. Example: after request_remote, WILL finds the
// asked flag set, turns the option on and sends nothing. An unasked WILL for an allowed option
// turns it on and replies DO. For an option that is not allowed, it replies DONT and returns
// false.
bool Options::receive(uint8_t verb, uint8_t option, std::vector<uint8_t>& out) {
    uint8_t& f = state_.flags[option];
    // The peer's side of the option (WILL/WONT) or ours (DO/DONT): the same
    // rules with the roles named differently.
    const bool about_peer = verb == kWill || verb == kWont;
    const bool wants_on = verb == kWill || verb == kDo;
    const uint8_t on = about_peer ? kRemoteOn : kLocalOn;
    const uint8_t asked = about_peer ? kRemoteAsked : kLocalAsked;
    const bool allowed = about_peer ? state_.remote_allowed[option] : state_.local_allowed[option];
    const uint8_t yes = about_peer ? kDo : kWill;
    const uint8_t no = about_peer ? kDont : kWont;

    const bool was_asked = (f & asked) != 0;
    // Any answer ends a pending request, so a refusal does not leave the asked flag set.
    f &= static_cast<uint8_t>(~asked);
    if (wants_on) {
        if ((f & on) != 0) {
            return false;  // already on: an answer needs no answer
        }
        if (!allowed) {
            negotiation(no, option, out);
            return false;
        }
        f |= on;
        if (!was_asked) {
            negotiation(yes, option, out);
        }
        return true;
    }
    if ((f & on) == 0) {
        return false;  // already off, or the refusal of our request
    }
    f &= static_cast<uint8_t>(~on);
    // Only a turn-off the peer started is acknowledged; a turn-off that answers our own request
    // gets no reply.
    if (!was_asked) {
        negotiation(no, option, out);
    }
    return true;
}

}  // namespace wren::telnet
