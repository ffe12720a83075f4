// The header with which the API server tells a node agent whom a request it
// relays there is for (a container's log, exec, attach, port forwarding), so
// that the agent can share out what the API server's relays hold among
// their users. The agent believes it only from the API server's own client
// certificate, and the proxy never passes on a client's own.
#pragma once

namespace unicorv::server::util::proxy {

inline constexpr char kRelayedForHeader[] = "X-Relayed-For";

}  // namespace unicorv::server::util::proxy
