// A watch answer's body that a server of this process hands over in memory
// (base/http/local_body.h): read without waiting, as the connection's body
// would be, while the connection's own body tells only the exchange's end.
#pragma once

#include <memory>
#include <string>

#include "base/http/local_body.h"
#include "client/rest/http_client.h"

namespace unicorv::client::rest {

// What a watch request asks for when its server is in this process: the
// header set on `req` and the body to read should the answer claim it.
struct LocalWatch {
  std::shared_ptr<base::http::LocalBody> body;
  std::string reply;
};
// Asks for the events in memory when `req` goes to a port this process
// serves (its target then names the body); otherwise leaves it as it is.
LocalWatch AskLocalWatch(HTTPRequest& req);

// `res`'s body read from `local` when the server claimed it (a body that
// tells its readiness, read without waiting), as it is otherwise.
void TakeLocalWatch(LocalWatch local, HTTPResponse& res);

}  // namespace unicorv::client::rest
