// One HTTP/1.1 call made on the process's event loops, from the connect to
// the answer's last byte: no thread waits for the peer meanwhile. For calls
// a handler would otherwise wait on (an admission hook's review), so a peer
// that takes the connection and never answers holds a socket and a timer,
// not a thread.
//
// Each call has its own connection (no pool: such peers are called seldom
// and each call is bounded by its deadline). The exchange is OpenOnLoop's
// (open_on_loop.h); the body is then read from the loops within the bound.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>

#include "base/http/http.h"
#include "base/http/tls_files.h"
#include "base/status.h"

namespace unicorv::base::http {

struct LoopCallOptions {
  // For https URLs: the CA to trust and the pair to present.
  TlsFiles tls;
  // The whole call: connect, TLS handshake, request and answer.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
  // An answer's body past this fails the call.
  size_t max_answer_bytes = 8 << 20;
};

// The answer, or why there is none: DeadlineExceeded once the time-out
// passed, Cancelled once `cancel` fired, Unavailable for a failed connect,
// handshake, write or read.
using LoopCallDone = std::function<void(base::Result<Response>)>;

// Sends `req` to `url` ("http://" or "https://", host[:port], path; the
// target, Host and Content-Length are set from it and the body). `done`
// runs once, on an event loop's thread: what it does next that may wait
// goes elsewhere.
void CallOnLoop(std::string_view url, Request req, LoopCallOptions opts, std::stop_token cancel,
                LoopCallDone done);

// Runs `f` soon on an event loop's thread, where such a call's ends run:
// for short work that must not run where it was asked for (under a lock).
void PostOnLoop(std::function<void()> f);

}  // namespace unicorv::base::http
