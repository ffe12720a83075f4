// The server side of a SPDY/3.1 upgrade: checks the request's upgrade
// headers, answers 101 and turns the connection taken over from the HTTP
// server into a stream connection.
#pragma once

#include "machinery/util/httpstream/httpstream.h"
#include "machinery/util/httpstream/spdy/connection.h"

namespace unicorv::machinery::util::httpstream::spdy {

inline constexpr char kHeaderSpdy31[] = "SPDY/3.1";

class SpdyResponseUpgrader final : public ResponseUpgrader {
 public:
  explicit SpdyResponseUpgrader(Limits limits = {}) : limits_(limits) {}
  // A request without the upgrade headers gets 400 naming the headers it
  // carried (names only: their values may be credentials).
  std::unique_ptr<Connection> UpgradeResponse(base::http::ResponseWriter& w, const base::http::ServerRequest& r,
                                              const base::http::bh::fields& extra, NewStreamHandler handler) override;

 private:
  Limits limits_;
};

}  // namespace unicorv::machinery::util::httpstream::spdy
