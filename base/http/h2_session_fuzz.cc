// Feeds arbitrary bytes to the server side of an HTTP/2 session, as if a
// client sent them, runs the requests that come out of it and drains what
// the session answers: nothing may crash it or make it loop.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/http/h2_session.h"

namespace {

namespace http = unicorv::base::http;

void Handle(http::ServerRequest& r, http::ResponseWriter& w) {
  if (r.path.rfind("/stream", 0) == 0) {
    (void)w.StartStream(200, {});
    (void)w.WriteChunk(r.path);
    (void)w.WriteChunk(r.msg.body());
    return;
  }
  if (r.path == "/silent") return;
  http::Response res{http::bh::status::ok, 11};
  res.body() = r.path + "?" + r.raw_query + "\n" + r.msg.body();
  (void)w.Send(std::move(res));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::ServerOptions o;
  o.max_header_bytes = 4096;
  o.max_body_bytes = 4096;
  o.http2_max_concurrent_streams = 8;
  // As on a port that sent its own SETTINGS before the session: the
  // client's first ACK is taken out of the bytes on their way in.
  o.http2_peer_owes_settings_ack = size > 0 && (data[0] & 2);
  http::internal::BodyBudget budget(o.max_body_bytes);
  http::internal::H2Session session(o, {}, unicorv::base::clock::RealClock::Get(), budget, nullptr, false, [] {});
  std::string out;
  // A client that starts with the preface, and one that does not.
  static const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  if (size > 0 && (data[0] & 1)) {
    (void)session.Recv(reinterpret_cast<const uint8_t*>(kPreface), sizeof(kPreface) - 1);
  }
  // In pieces, so frames are cut at every kind of place.
  for (size_t off = 0; off < size;) {
    size_t n = std::min<size_t>(size - off, 1 + data[off] % 97);
    if (!session.Recv(data + off, n).ok()) break;
    off += n;
    for (auto& r : session.TakeReady()) r->Run(Handle);
    (void)session.TakeGone();
    out.clear();
    (void)session.Send(out, 1 << 20);
  }
  session.EndAll();
  for (auto& g : session.TakeGone()) g.request_stop();
  return 0;
}
