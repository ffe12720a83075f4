// The secure server's admission of request bodies: a request whose body is
// still coming gets its body read on its connection's loop, holding no
// handler thread, only once it passed authentication, impersonation and
// authorization; its user's share of such bodies is counted meanwhile.
#pragma once

#include <functional>
#include <optional>

#include "base/http/answer_budget.h"
#include "base/http/http.h"
#include "server/server/config.h"

namespace unicorv::server::server {

// The bodies read so at once: in total, of one user, and the part of the
// total kept for administrators and the cluster's own components.
inline constexpr size_t kBodiesInFlight = 512;
inline constexpr size_t kBodiesInFlightPerUser = 32;
inline constexpr size_t kBodiesReserved = kBodiesInFlight / 4;
// Ten users at their share leave an eleventh room for its bodies.
static_assert(10 * kBodiesInFlightPerUser < kBodiesInFlight - kBodiesReserved);
// Their bytes (the server's whole budget of body bytes, 256 MiB): of one
// user, and the part kept for administrators and components. Four users
// whose bodies stall at their share leave others more than a third of it.
inline constexpr size_t kBodyBytesInFlight = 256 << 20;
inline constexpr size_t kBodyBytesPerUser = kBodyBytesInFlight / 8;
inline constexpr size_t kBodyBytesReserved = kBodyBytesInFlight / 4;

// Asks the filters that come before the body (on a copy of the request's
// header): the user whose share the body takes (administrators and
// components with the reserve) when they would let it through; nothing
// when they would refuse it, so the handler chain answers it as before,
// its body unread. What they found of a request they let through is left
// in its `admitted` for the chain's same filters. One they would answer only
// after a remote's review (a token or an access review) has its body read
// first, as its user's share (its sender's while no user is known), and is
// reviewed by the chain once its body is whole, holding no thread.
std::function<std::optional<base::http::AnswerOwner>(base::http::ServerRequest&)> BodyAdmission(
    const Config& c);

}  // namespace unicorv::server::server
