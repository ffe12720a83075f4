// The requests the secure listener answers on the connection's event loop
// instead of a handler thread: a GET of one named object of a core kind
// that a plain store serves (read from the watch cache or the store, which
// answers the embedded store's lone member at once), with no watch and no
// resource version to wait for, over either protocol. Everything else runs
// on the handler pool; so does every request of a server whose checks
// leave the process or whose audit sink waits on a peer
// (SecureServingInfo::AnswerOnLoop).
#pragma once

#include "base/http/http.h"

namespace unicorv::server::server {

bool AnswersOnLoop(const base::http::ServerRequest& r);

}  // namespace unicorv::server::server
