// `wrenctl attach` and `wrenctl detach`: a session that lasts, for scripts.
//
// attach connects to the device (which resets it), shakes hands and keeps
// the link in a process of its own, the session holder, which serves the
// other wrenctl commands of the same device over a local socket
// (attach_socket.h), one or several at a time: they run on its session
// instead of opening one of their own, so the device keeps its state from
// one command to the next (a joined network, the host's interface, its
// uptime). The holder also keeps the host's network interface (`wrenctl
// net up`) for as long as the session lasts.
//
// Without --foreground, attach returns once the link is up and the socket
// listens, leaving the holder in the background; it prints where. The
// holder ends at `wrenctl detach`, at SIGTERM, SIGINT or SIGHUP, or when
// the link breaks; the commands it serves then end with its reason.
//
// Rules the holder keeps for the device's sake: one command at a time owns
// the device's shell, and a command that leaves an open shell behind (it
// was killed) has its shell closed for it; a second shell is told the
// shell is ready only once the first has closed, since the device's
// firmware stops on a new shell while one is open.
#pragma once

#include <memory>
#include <string>

#include "host/wrenctl/session.h"

namespace wren::host {

struct AttachOptions {
    bool foreground = false;
};

// Holds `session` (not connected yet) and serves commands on `socket_path`
// until the session ends. Returns the exit status.
int run_attach(std::unique_ptr<DeviceSession> session, const std::string& socket_path, const AttachOptions& options);

// Ends the holder at `socket_path`; prints its summary. Returns the exit
// status. Throws Failure when no holder answers there.
int run_detach(const std::string& socket_path, const HostLinkConfig& config);

}  // namespace wren::host
