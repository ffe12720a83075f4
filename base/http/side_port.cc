#include "base/http/side_port.h"

#include <optional>
#include <utility>

#include "base/http/body.h"

namespace unicorv::base::http {

ServerOptions SidePortOptions() {
  ServerOptions o;
  o.read_header_timeout = kSidePortReadTimeout;
  o.write_timeout = kSidePortWriteTimeout;
  o.max_conns = kSidePortConns;
  o.max_body_bytes = kSidePortBodyBytes;
  return o;
}

Handler WithSidePortBodies(Handler h) {
  BodyPolicy p;
  p.defer = true;
  p.admit = [](const ServerRequest& r) -> std::optional<AnswerOwner> { return BodySender(r); };
  // No sender here is kept a reserve: the senders at their share leave the
  // small room for one more.
  p.reserved_bodies = 0;
  p.body_timeout = kSidePortReadTimeout;
  return WithBodyPolicy(std::move(h), std::move(p));
}

}  // namespace unicorv::base::http
