// A streamer whose bytes are another server's answer, opened with no thread
// waiting for that server's answer head: the GET path leaves its answer for
// later and relays the body on the connections' loops.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/http/ready_body.h"
#include "machinery/util/errors/errors.h"

namespace unicorv::server::registry::rest {

class LaterStreamer {
 public:
  struct Opened {
    machinery::util::errors::Error err;  // set: the GET fails with it
    std::string content_type;
    std::unique_ptr<base::http::ReadyBody> body;  // null: an empty answer (204)
  };
  // Whether OpenLater may be used; else the caller uses InputStream.
  virtual bool CanOpenLater() const = 0;
  // `done` runs once, on a loop (it must not block) or on the calling
  // thread; `gone` ends the wait.
  virtual void OpenLater(std::stop_token gone, std::function<void(Opened)> done) = 0;

 protected:
  ~LaterStreamer() = default;
};

}  // namespace unicorv::server::registry::rest
