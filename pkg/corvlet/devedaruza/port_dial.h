// A connect to a pod's port that is under way, waited for on the event
// loops rather than on a thread: a port whose pod never takes its
// connections (a full backlog, dropped SYNs) costs a descriptor and a
// timer until the dial's limit, nothing more.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/http/http.h"
#include "base/status.h"

namespace unicorv::pkg::corvlet::devedaruza {

using PortDialDone = std::function<void(base::Result<std::unique_ptr<base::http::HijackedConn>>)>;

// `fd` is a non-blocking socket whose connect answered EINPROGRESS (owned
// from here on). Once it connected, `done` gets it adopted as a connection
// named `peer`; once it failed, or `limit` passed first, `done` gets the
// errno's error after `what` (ETIMEDOUT for the limit). `done` runs once,
// on a loop, never inside this call.
void AwaitPortDial(int fd, std::string peer, std::string what, std::chrono::milliseconds limit, PortDialDone done);

}  // namespace unicorv::pkg::corvlet::devedaruza
