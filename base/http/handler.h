// The HTTP layer's handler type without its messages: for headers that only
// pass a request or a handler along (authorizers, REST storage), so their
// many includers do not parse the message library. Code that reads or
// builds messages includes base/http/http.h.
#pragma once

#include <functional>

namespace unicorv::base::http {

struct ServerRequest;
class ResponseWriter;
class Client;

// A handler that returns without answering gets "500 Internal Server Error";
// a stream is ended when the handler returns. Handlers run on the
// connection's own thread and may block.
using Handler = std::function<void(ServerRequest&, ResponseWriter&)>;

}  // namespace unicorv::base::http
