// Feeds arbitrary bytes to a served connection and reads every answer:
// nothing the client sends may crash the server or hang the connection.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "base/http/http.h"

namespace {

namespace http = unicorv::base::http;

http::Server& FuzzServer() {
  static http::Mux* mux = [] {
    auto* m = new http::Mux();
    m->Handle("/", [](http::ServerRequest& r, http::ResponseWriter& w) {
      http::Response res{http::bh::status::ok, 11};
      res.body() = r.path + "?" + r.raw_query + "\n" + r.msg.body();
      (void)w.Send(std::move(res));
    });
    m->Handle("/stream/", [](http::ServerRequest& r, http::ResponseWriter& w) {
      (void)w.StartStream(200, {});
      (void)w.WriteChunk(r.path);
      (void)w.WriteChunk(r.msg.body());
    });
    m->Handle("/silent", [](http::ServerRequest&, http::ResponseWriter&) {});
    return m;
  }();
  // Destroyed at exit, which shuts it down and joins its threads.
  static std::unique_ptr<http::Server> server = [] {
    http::ServerOptions o;
    o.max_header_bytes = 4096;
    o.max_body_bytes = 4096;
    return std::move(http::Server::New(mux->AsHandler(), o)).value();
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  FuzzServer().ServeConn(fds[1]);
  for (size_t off = 0; off < size;) {
    ssize_t n = ::write(fds[0], data + off, size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fds[0], SHUT_WR);
  char buf[4096];
  while (::read(fds[0], buf, sizeof(buf)) > 0) {
  }
  ::close(fds[0]);
  return 0;
}
