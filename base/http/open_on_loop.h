// A client exchange whose wait for the answer's header holds no thread: a
// proxy that relays another server's answer from the loops (ready_body.h)
// can leave its handler before the backend said anything.
//
//   base::http::OpenOnLoop(*client, url, std::move(req), r.gone, 30s,
//                          [](base::Result<base::http::Opened> r) { ... });
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "base/http/http.h"
#include "base/http/ready_body.h"
#include "base/status.h"

namespace unicorv::base::http {

struct Opened {
  Response head;  // status and fields; body empty
  std::unique_ptr<ReadyBody> body;
};

// Like Client::Open, but no thread waits: the connection is made (the TLS
// handshake too), the request written and the answer's header read on the
// process's event loops; then `done` runs on a loop (it must not block)
// with the header and the body to read without waiting, or the failure:
// DeadlineExceeded once `head_timeout` passed since the call (0: no
// deadline), Cancelled once `cancel` fired. A host's name is looked up on
// the process's lookup threads, within the dial's limit; no thread waits
// for it. The connection is the
// exchange's own, never pooled. False, and `done` never run, where `c`
// cannot (its options name a proxy for the URL, or a dial hook): the caller
// uses Open.
bool OpenOnLoop(Client& c, std::string_view url, Request req, std::stop_token cancel,
                std::chrono::milliseconds head_timeout, std::function<void(base::Result<Opened>)> done);

// Like Client::DialRaw, but no thread waits: the name is looked up on the
// lookups' pool, the connect and (for https) the TLS handshake are made on
// the event loops, within DialRaw's limits and failing in its words
// (DeadlineExceeded past a limit, Cancelled once `cancel` fired); then
// `done` runs on a loop (it must not block) with the connection, which
// AsReady drives from a loop. False, and `done` never run, where `c` cannot
// (a dial hook, a proxy for the URL, a Unix socket): the caller uses DialRaw.
bool DialOnLoop(Client& c, std::string_view url, std::stop_token cancel,
                std::function<void(base::Result<std::unique_ptr<HijackedConn>>)> done);

// Whether OpenOnLoop would take `url` on `c`: false where it would return
// false, so a caller can choose before it commits to answering later.
bool OpensOnLoop(const Client& c, std::string_view url);

}  // namespace unicorv::base::http
