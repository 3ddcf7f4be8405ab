// Hands a client connection's socket to the host's local replication agent,
// which continues the conversation on the same TCP connection.
//
// The agent listens on "<run>/tav-agent-fd-tunnel"; only a peer running as
// user 0 and group 0 receives the descriptor. The caller keeps its own
// descriptor (the agent gets a duplicate through the kernel).
//
// Thread safety: blocking calls on a private socket; no shared state.
#pragma once

#include <string>

#include "shared/TavError.h"

namespace TavServer {

std::string LocalAgentSocketPath();
// Sends fd with the word 100 and waits for the agent's one-byte answer (a
// missing answer is only logged). path: the agent's socket.
TavError SendSocketToLocalAgent(int fd, const std::string& path = LocalAgentSocketPath());

} // namespace TavServer
