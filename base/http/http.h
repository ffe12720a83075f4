// The process's HTTP/1.1 layer: a server whose connections wait on one
// event loop and whose handlers run on a shared worker pool, a path
// multiplexer, a pooling client, and a recorder for handler tests.
// Plain TCP or TLS (OpenSSL) on both sides.
//
// Messages are Beast's (`Request`, `Response`); handlers answer through a
// `ResponseWriter`, either with one whole `Response` or as a chunked stream
// whose chunks go out to the peer as they are written.
//
// Thread safety: Server and Client may be used from any thread. A
// ResponseWriter belongs to the handler call it was given to. A Mux may get
// new patterns while it serves.
#pragma once

#include <boost/beast/http.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/http/conn_errors.h"
#include "base/http/conn_memo.h"
#include "base/http/handler.h"
#include "base/http/shared_strings.h"
#include "base/http/tls_files.h"
#include "base/service.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/unique_fd.h"

namespace unicorv::base::http {

namespace bh = boost::beast::http;

using Request = bh::request<bh::string_body>;    // method, target, fields, body
using Response = bh::response<bh::string_body>;

// The connection a request came on.
struct ConnInfo {
  std::string remote_addr;  // "ip:port" ("[v6]:port")
  std::string local_addr;
  bool tls = false;
  // Common names of the peer's leaf certificate, only once it verified
  // against the server's client CA; empty otherwise.
  SharedStrings peer_cert_common_names;
  // The certificates the peer sent, DER, leaf first; empty without one. Kept
  // whether or not they verified, so authenticators with CAs of their own
  // (a front proxy's) can check them.
  SharedStrings peer_cert_chain;
  // The chain verified against the server's client CA (trusted_ca_file) for
  // client use at the handshake.
  bool peer_cert_verified = false;
  // Shared by the connection's requests; made at the handshake when the
  // peer sent a certificate, null otherwise.
  std::shared_ptr<ConnMemo> memo;
};

// What a server's body admission (BodyPolicy::admit) learned of a request
// from its header, for the handler's own filters to take up in place of
// asking again; the admission's to define.
struct Admitted {
  virtual ~Admitted() = default;
};

struct ServerRequest {
  Request msg;
  ConnInfo conn;
  std::string path;       // target before '?', percent-decoded
  std::string raw_query;  // after '?', as sent
  // Fires when the client hangs up or the server shuts down; handlers that
  // wait or stream watch it. Its stop callbacks run on a thread shared by
  // every connection of the process: keep them short (wake a waiter).
  std::stop_token gone;
  // Left by the body admission that let this request's body through; null
  // when none was asked or it refused.
  std::shared_ptr<const Admitted> admitted;
};

// Builds a ServerRequest as the server would (path and query split from the
// target, the path percent-decoded). For handler tests and for code that
// hands a request on. Fails on a target that is not "/...", "*" or an
// absolute http(s) URL, or whose path has a bad escape.
base::Result<ServerRequest> MakeServerRequest(Request msg, ConnInfo conn = {});

// A raw connection: one a handler took over from the server (an upgrade),
// or one Client::DialRaw made. For one taken over: raw bytes
// both ways over the socket or its TLS session, the bytes the server had
// read past the request first. The server no longer reads, writes, times out
// or closes it; dropping it closes it. One thread may read while another
// writes; Close may come from any thread.
class HijackedConn {
 public:
  virtual ~HijackedConn() = default;
  // Up to `n` bytes as they arrive; 0 at the end. DeadlineExceeded once the
  // read timeout passes (the connection stays usable), Unavailable on
  // failure or after Close.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  // All of `data`. DeadlineExceeded once the write timeout passes (part of
  // it may have gone), Unavailable on failure or after Close.
  virtual base::Status Write(std::string_view data) = 0;
  // Time-outs of each later Read and Write (zero: none), on the server's clock.
  virtual void SetReadTimeout(std::chrono::milliseconds d) = 0;
  virtual void SetWriteTimeout(std::chrono::milliseconds d) = 0;
  // Shuts the connection down: blocked and later calls fail at once.
  virtual void Close() = 0;
  // Ends the sending side (TLS: after close_notify); reading goes on.
  virtual void CloseWrite() = 0;
  virtual const ConnInfo& Info() const = 0;
};

class Detachable;

// The answer to one request. Not thread-safe; valid only during the handler
// call it was passed to.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The whole answer; Content-Length is set from the body. Fails when the
  // answer was started already or the peer is gone.
  virtual base::Status Send(Response res) = 0;
  // Starts a chunked answer (to an HTTP/1.0 client: a body ended by closing
  // the connection). Fails when the answer was started already.
  virtual base::Status StartStream(int status, bh::fields headers) = 0;
  // Writes one chunk and flushes it to the peer at once. An empty chunk
  // writes nothing. Fails when no stream was started or the peer is gone.
  virtual base::Status WriteChunk(std::string_view data) = 0;
  // Send or StartStream happened.
  virtual bool Started() const = 0;
  // Takes the connection over, before anything was answered; the handler
  // then writes its own answer (an upgrade's 101) on it. `gone` still fires
  // on Shutdown, and the taker must then close. Refused (FailedPrecondition)
  // once an answer started, over HTTP/2, and by writers without a
  // connection of their own.
  virtual base::Result<std::unique_ptr<HijackedConn>> Hijack() {
    return FailedPrecondition("http: this answer cannot take its connection over");
  }
  // This writer as a Detachable (detach.h) where it is one and says so;
  // null otherwise, and then a cast finds out. Every writer a request
  // passes through is asked, each filter's wrapper asking the one inside:
  // a failed cross-cast walks the whole class tree.
  virtual Detachable* AsDetachable() { return nullptr; }
};

// Longest-prefix path multiplexer. A pattern ending in "/" covers its whole
// subtree; any other pattern matches only that exact path.
class Mux {
 public:
  // Registering an empty or an already registered pattern is a programming
  // error and ends the process.
  void Handle(std::string pattern, Handler h);
  // No match: 404, text/plain "404 page not found\n".
  void Serve(ServerRequest& r, ResponseWriter& w) const;
  // A handler calling Serve; keeps a pointer to this Mux, which must outlive it.
  Handler AsHandler() const;

 private:
  std::shared_ptr<const Handler> Match(std::string_view path) const REQUIRES_SHARED(mu_);

  mutable base::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<const Handler>, std::less<>> patterns_ GUARDED_BY(mu_);
};

// text/plain; charset=utf-8, "X-Content-Type-Options: nosniff", body text + "\n".
Response PlainError(int status, std::string_view text);

// The standard reason phrase of a status code ("Too Many Requests"); empty
// for a code that has none.
std::string_view ReasonPhrase(int status);

// A certificate a TLS server presents to clients that ask for one of its
// names (SNI).
struct NamedCert {
  std::string cert_file, key_file;  // PEM; the cert file may hold a chain
  std::string cert_pem, key_pem;    // PEM text in place of the files
  // Names served, lower case, "*." patterns allowed. Empty: the certificate's
  // own, its DNS alternative names and its common name when that is "*" or
  // a host name (with an optional "*." in front).
  std::vector<std::string> names;
};

struct ServerOptions {
  // Serve TLS on every connection. Its certificate is the default one; it
  // may be left out (no cert_file nor cert_pem) when sni_certs are given,
  // and then the first of them is the default.
  std::optional<TlsFiles> tls;
  // Extra certificates by server name. A client's name, lower case and
  // without trailing dots, is looked up, then with its first one, two, ...
  // labels replaced by "*"; no hit: the default certificate. Explicit names
  // beat names taken from a certificate; among either, the earlier entry wins.
  std::vector<NamedCert> sni_certs;
  // Lowest TLS version (TLS1_2_VERSION when lower or 0) and the TLS 1.2
  // cipher list in OpenSSL's words (empty: the library's defaults).
  int min_tls_version = 0;
  std::string cipher_list;
  // Offer "h2" by ALPN before "http/1.1" and serve HTTP/2 to clients that
  // take it or, in the clear, open with its preface. HTTP/2 streams get the
  // same limits and time-outs as HTTP/1.1 requests.
  bool http2 = false;
  uint32_t http2_max_concurrent_streams = 250;
  // Set by the server itself on a connection whose client was sent an empty
  // SETTINGS frame before its HTTP/2 session began (ServeConn's
  // `settings_sent`, the wait for a first request to hand over): that
  // client's first SETTINGS ACK does not reach the session. Leave it false.
  bool http2_peer_owes_settings_ack = false;
  size_t max_header_bytes = 1 << 20;  // larger: 431
  size_t max_body_bytes = 64 << 20;   // larger: 413
  // read_timeout: the whole request, headers and body (0: none); idle_timeout:
  // waiting for the next request on a kept-alive connection (0: none). Both
  // close the connection when they pass.
  std::chrono::seconds read_timeout{0};
  std::chrono::milliseconds idle_timeout{120000};
  // read_header_timeout: a request's header, from its first byte (0: only
  // read_timeout bounds it). It closes the connection when it passes.
  std::chrono::milliseconds read_header_timeout{0};
  // write_timeout: each single write of an answer (0: none); a client that
  // stops reading has its connection closed once it passes, one that keeps
  // reading is never cut.
  std::chrono::seconds write_timeout{0};
  // per_read_timeout: the longest wait for the next bytes of a request's
  // header or body once it has begun (0: none), so a peer that stalls
  // mid-request is let go long before read_timeout. It closes the connection.
  std::chrono::milliseconds per_read_timeout{0};
  // handshake_timeout: a TLS handshake, from the connection's start (0:
  // read_timeout, else idle_timeout). It closes the connection when it passes.
  std::chrono::milliseconds handshake_timeout{10000};
  // Connections in their TLS handshake at once (0: a quarter of the
  // process's descriptor limit, at most kHandshakesAtMost, 4,096). One more ends the one that has waited
  // longest, so a client that completes its handshake always gets in.
  size_t max_handshakes = 0;
  // Connections at once whose verified client certificate is the same (0:
  // no bound); more are closed right after their handshake. Counted for a
  // connection's whole life, taken over or handed on too.
  size_t max_conns_per_client_cert = 0;
  // Connections at once shared out by the peer's address (0: no bound),
  // counted from their accept until their descriptor closes, wherever they
  // went (taken over or handed on too): an address holds at most
  // half, and the last part of the whole is for an address holding
  // little (base::ShareBounds::Fair). A connection past that is closed
  // right after its accept, before any handshake. So a few addresses that
  // hold connections open, idle or stalled in their handshakes, cannot
  // take the process's descriptors from everyone else; none is ended for
  // a newcomer.
  size_t max_conns_by_address = 0;
  // Connections at once, whatever they are doing (0: no bound). One more
  // ends the one open longest, so a newcomer always gets in and clients
  // that only hold connections open cannot take the process's descriptors;
  // for ports of short requests. A connection taken over (Hijack, a
  // hand-over) counts no longer.
  size_t max_conns = 0;
  // Connections at once waiting for a request or for the rest of its
  // header (0: no bound); one more waiting ends the one that has waited
  // longest. For ports whose answers last (streams), where max_conns would
  // end them: an idle connection costs its client nothing.
  size_t max_waiting_conns = 0;
  // HTTP/2: how long a connection may have no open stream before it is
  // closed (0: idle_timeout).
  std::chrono::milliseconds http2_idle_timeout{0};
  // HTTP/2 gRPC calls (requests whose content type names gRPC) open at once
  // over every connection whose verified client certificate is the same (0:
  // no bound); one more is reset at once (RST_STREAM REFUSED_STREAM). Other
  // requests are not counted.
  size_t max_streams_per_client_cert = 0;
  // HTTP/2 requests whose content type names gRPC, on a server that hands
  // requests on before their bodies: each length-prefixed message of the
  // body must come whole within this from its first byte, the first one
  // from the request's header, or the stream is reset (RST_STREAM CANCEL).
  // Such a request reaches its handler only once its first message is in
  // (or its body ended), so a call still arriving holds no thread. 0: none.
  std::chrono::milliseconds grpc_message_timeout{0};
  // The clock the time-outs run on; null: the real one.
  base::clock::Clock* clock = nullptr;
};

// Connections and listeners on the event loops, keep-alive, HTTP/1.1 and 1.0.
//
// Malformed requests get 400 and the connection is closed; "Expect:
// 100-continue" is answered before the body is read (or with 413 when the
// announced body is too large).
//
// A base::Service, started by New: a stop refuses new connections, fires
// `gone` of every running request and closes every connection; Wait answers
// once every connection and every listener's accepts have ended.
class Server final : public base::Service {
 public:
  // Fails when the TLS files cannot be loaded.
  static base::Result<std::unique_ptr<Server>> New(Handler h, ServerOptions o = {});
  ~Server() override;  // stops and waits
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes ownership of an accepted socket descriptor (whose bytes were at most
  // peeked, not read) and serves it on a thread of its own. Once stopping it
  // closes the descriptor at once. `on_close` runs once the descriptor is
  // closed, on whichever thread closed it. `settings_sent`: an empty HTTP/2
  // SETTINGS frame was written to it already (to draw out the first request
  // of a client that waits for the server's settings).
  void ServeConn(int fd, std::function<void()> on_close = {}, bool settings_sent = false);
  // Accepts on `listen_fd` (not owned; left open, made non-blocking) on one
  // of the event loops, with no thread of its own, until the stop or until
  // accept fails for good; then runs `on_end` there with OK or the failure.
  // Out of descriptors, it tries again after a back-off. A stop waits for
  // `on_end`, which must therefore not wait for the stop. The listener must
  // stay open until then. Fails, without `on_end`, when the listener cannot
  // be waited on; once stopping it runs `on_end` with OK at once.
  base::Status StartServing(int listen_fd, std::function<void(base::Status)> on_end = {});
  // StartServing, then waits on the caller's thread for the accepts to end:
  // OK after the stop, or the failure.
  base::Status Serve(int listen_fd);

  class Impl;

 protected:
  base::Status OnStart() override { return base::OkStatus(); }
  void OnStopRequested() override;
  base::Status OnStop() override;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A server accepting on a listener of its own, on the event loops.
// Destroying it stops the server, waits for it and then closes the listener.
class Serving {
 public:
  // Serves `listen_fd`, owned from here on (closed on failure too), with
  // `server`; `on_end` as Server::StartServing's. A stop of `stop` requests
  // the server's, on the thread that stops it.
  static base::Result<std::unique_ptr<Serving>> Start(std::unique_ptr<Server> server, int listen_fd,
                                                      std::function<void(base::Status)> on_end = {},
                                                      std::stop_token stop = {});
  ~Serving();
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  Server& server() { return *server_; }
  int fd() const { return fd_; }

 private:
  struct RequestStop {
    Server* s;
    void operator()() const { s->RequestStop(); }
  };
  Serving(std::unique_ptr<Server> server, int fd) : server_(std::move(server)), fd_(fd) {}
  std::unique_ptr<Server> server_;
  int fd_;
  std::optional<std::stop_callback<RequestStop>> on_stop_;
};

// A listening TCP socket on "host:port" ("127.0.0.1:0", "[::1]:2379",
// ":8080" for every address), close-on-exec. The caller owns the descriptor.
base::Result<int> Listen(std::string_view address);
// "ip:port" ("[v6]:port") of a socket's local end; "" when it has none.
std::string LocalAddress(int fd);

// A ResponseWriter that keeps what the handler wrote. For tests.
class ResponseRecorder : public ResponseWriter {
 public:
  int status = 0;
  bh::fields header;
  std::string body;                 // whole body, streamed chunks appended
  std::vector<std::string> chunks;  // each non-empty WriteChunk
  bool streamed = false;

  base::Status Send(Response res) override;
  base::Status StartStream(int status, bh::fields headers) override;
  base::Status WriteChunk(std::string_view data) override;
  bool Started() const override { return status != 0; }
  // The recorded answer as one message (header, status, body).
  Response ToResponse() const;
};

struct ClientOptions {
  std::optional<TlsFiles> tls;  // client certificate / CA / server name for https URLs
  std::chrono::milliseconds dial_timeout{30000};            // TCP connect and TLS handshake
  std::chrono::milliseconds response_header_timeout{0};     // 0: none
  size_t max_idle_per_host = 2;
  size_t max_body_bytes = 64 << 20;  // Do: a larger answer fails (ResourceExhausted)
  // The proxy for a request URL: "http://[user:password@]host:port", or ""
  // to connect directly; unset: always direct. https URLs go through a
  // CONNECT tunnel, http URLs are sent to the proxy in absolute form.
  std::function<base::Result<std::string>(std::string_view url)> proxy;
  // Opens the connection to a URL's host and port in place of the TCP dial
  // (through a tunnel, say): a connected socket the client then owns, TLS
  // still spoken over it for https URLs. Unset, or with a proxy: TCP.
  std::function<base::Result<base::UniqueFd>(const std::string& host, const std::string& port,
                                             std::stop_token cancel)>
      dial;
};

// A streaming answer: headers read, body read piecewise. Dropping it before
// the end closes its connection. Not thread-safe.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual const Response& Head() const = 0;  // status and fields; body empty
  // The next body bytes as they arrive (a chunk or what one read gave); ""
  // at the end, after which the connection goes back to the pool.
  virtual base::Result<std::string> Next() = 0;
};

// The base URL of the local socket at `path` for Client: its path,
// percent-encoded, stands as the host ("http+unix://%2Frun%2Fa.sock";
// "https+unix://" with `tls`); a request's path follows it.
std::string UnixSocketURL(std::string_view path, bool tls = false);

// Thread-safe; pools keep-alive connections per scheme://host:port. Follows
// no redirects. Errors name the method and URL; a cancelled call closes its
// connection and returns a Cancelled status at once.
class Client {
 public:
  // TLS files are loaded on the first https request; a failure to load them
  // fails that request and every later one.
  explicit Client(ClientOptions o = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // url: "http://host:port/path?query" or "https://..." (a v6 host in
  // brackets). The request's target is taken from the URL; Host is set from
  // the URL unless the request has one; Content-Length from the body.
  base::Result<Response> Do(std::string_view url, Request req, std::stop_token cancel = {});
  // Like Do, but returns once the answer's header is read. `cancel` covers
  // the whole stream, not only the call.
  base::Result<std::unique_ptr<BodyStream>> Open(std::string_view url, Request req,
                                                 std::stop_token cancel = {});
  // A raw connection to the URL's host and port (TLS for https, checked as
  // for Do; the path is not used), for protocols spoken over it by the
  // caller (an upgrade's). Never pooled.
  base::Result<std::unique_ptr<HijackedConn>> DialRaw(std::string_view url, std::stop_token cancel = {});
  // Closes every kept connection that waits in the pool. Connections in use
  // stay open and may return to the pool when their exchange ends; later
  // calls dial anew.
  void CloseIdleConnections();

  class Impl;
  // The client's state, for the exchanges that run it from elsewhere
  // (OpenOnLoop).
  friend std::shared_ptr<Impl> StateOf(const Client& c) { return c.impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace unicorv::base::http
