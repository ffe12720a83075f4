// One relayed TCP connection of the userspace proxier, from the dial of its
// endpoint to the end of its copying, on the process's event loops: no
// thread waits for the endpoint to accept or for either peer to send.
//
//  - The dial follows TryConnectEndpoints' schedule (a fresh endpoint from
//    the load balancer for each of 250 ms, 500 ms, 1 s and 2 s, the
//    affinity reset after a failure), each a non-blocking connect whose
//    writable wait races a timer.
//  - Each direction holds at most kTcpRelayBuffer read from its source, and
//    reads again only once its destination took it all; so nothing read is
//    lost while the relay runs, and a peer that stops reading holds back
//    the other peer instead of the proxy's memory. The buffer's bytes are
//    taken from the relays' pool (Relays::BufferRoom), kTcpRelayMinBuffer
//    when no more fits; with none, the direction reads nothing until some
//    fits again. It is given back whenever the direction waits to read, so
//    an idle relay holds none.
//  - Either side's end (or a failure) ends the relay: no half-close.
//
// Thread safety: every step runs under the relay's lock, from whichever
// loop or timer woke it; Stop from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/shares.h"
#include "pkg/proxy/types.h"
#include "pkg/proxy/userspace/loadbalancer.h"
#include "pkg/proxy/userspace/proxysocket.h"

namespace unicorv::pkg::proxy::userspace {

class TcpRelay;

struct TcpRelayStart {
  ServicePortName svc;
  int client_fd = -1;   // accepted; the relay owns it
  std::string client;   // its "ip:port"
  LoadBalancer* lb = nullptr;  // outlives the relays (Relays::End)
  std::shared_ptr<Relays> relays;
  base::Shares::Charge place;  // given back when the relay finishes
};

// Registers the relay with `s.relays` and starts its dial; once End has
// begun the client is closed at once instead.
void StartTcpRelay(TcpRelayStart s);

inline constexpr size_t kTcpRelayBuffer = 64 << 10;
inline constexpr size_t kTcpRelayMinBuffer = 4 << 10;

}  // namespace unicorv::pkg::proxy::userspace
