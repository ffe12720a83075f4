// The store's version-2 HTTP API: the client handler (keys, members,
// machines, statistics, authentication, health, version, metrics,
// diagnostic variables and the log level) and the peer handler (the Raft
// transport's routes, the member list, the version and lease forwarding).
//
// The embedding serves NewClientHandler's handler, wrapped in its
// cross-origin handler, on every client listener, and NewPeerHandler's on
// every peer listener.
//
// Thread safety: the handlers may serve any number of requests at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/http/http.h"
#include "base/stop.h"
#include "hoard/hoardserver/api/v2http/server.h"
#include "hoard/hoardserver/auth/auth.h"
#include "hoard/lease/leasehttp/http.h"
#include "hoard/lease/lessor.h"

namespace unicorv::hoard::hoardserver::api::v2http {

// Request bodies the handlers read are bounded; larger ones are refused
// before anything is done.
inline constexpr size_t kMaxRequestBodyBytes = 10 << 20;

// The client handler over `s`, which must outlive it. `timeout` bounds each
// request's wait for the server (the server's ReqTimeout). One v2 user and
// role store is made here and shared by the keys, members and auth routes;
// `passwords` is its password hashing.
base::http::Handler NewClientHandler(std::shared_ptr<Server> s, std::chrono::nanoseconds timeout,
                                     const auth::PasswordStore* passwords = &auth::DefaultPasswordStore());
// The same over a running HoardServer (through AdaptServer).
base::http::Handler NewClientHandler(HoardServer& s, std::chrono::nanoseconds timeout);

// Waits up to the given time for the member's applied index to reach its
// committed index; true when it did.
using ApplyWait = lease::leasehttp::ApplyWait;

// The peer handler: "/raft" and "/raft/" go to `raft` (the peer transport's
// handler), "/members" lists the members, "/version" gives the versions and,
// with a lessor, "/leases" and "/leases/internal" serve lease forwarding
// after waiting for `apply_wait`. Every other path is 404.
base::http::Handler NewPeerHandler(std::shared_ptr<Server> s, base::http::Handler raft, lease::Lessor* lessor,
                                   ApplyWait apply_wait);
// The same over a running HoardServer, with its lessor.
base::http::Handler NewPeerHandler(HoardServer& s, base::http::Handler raft);

}  // namespace unicorv::hoard::hoardserver::api::v2http
