// Dialing a connection-upgrade request while following redirects.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/status.h"
#include "machinery/util/net/http.h"

namespace unicorv::machinery::util::net {

// A byte stream to a peer.
class Connection {
 public:
  virtual ~Connection() = default;
  // Bytes read into buf; 0 at the end of the stream.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  virtual base::Result<size_t> Write(std::string_view data) = 0;
  virtual base::Status Close() = 0;
};

// Opens a connection suitable for the request, writes the request on it and
// hands the connection over.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual base::Result<std::unique_ptr<Connection>> Dial(const Request& req) = 0;
};

struct UpgradeConnection {
  std::unique_ptr<Connection> conn;
  // Every byte read from conn so far (the answer head and possibly more); the
  // caller hands these to its client before anything else from conn.
  std::string raw;
};

inline constexpr int kMaxRedirects = 10;
inline constexpr size_t kMaxResponseHeadBytes = 16384;

// Dials `url`, reads the answer head and follows 302 answers (as GET without
// body, each Location resolved against the previous hop) up to 10 times. Any
// other answer, or one that cannot be read, is handed back with its
// connection. When a redirect leaves the original scheme or host:port, the
// credentials (Authorization, cookies) are dropped from later hops.
base::Result<UpgradeConnection> ConnectWithRedirects(std::string_view method, const Url& url,
                                                     const Header& header,
                                                     std::shared_ptr<const std::string> body,
                                                     Dialer& dialer);

// The steps ConnectWithRedirects takes, for a caller that dials and reads
// each hop's answer head itself (without a thread waiting for it).
class RedirectFollower {
 public:
  RedirectFollower(std::string_view method, const Url& url, const Header& header,
                   std::shared_ptr<const std::string> body);
  // The next hop's request, or why there is none.
  base::Result<Request> Next();
  // A hop answered `resp`: true when it is followed (Next has the next
  // hop), false when it is the answer; an error ends the following.
  base::Result<bool> Answered(const Response& resp);

 private:
  Url location_;
  std::string method_;
  const std::string origin_;
  const Header header_;
  std::optional<Header> stripped_;  // a copy without credentials, once needed
  std::shared_ptr<const std::string> body_;
  int redirects_ = 0;
};

// The request as HTTP/1.1 bytes: request line, Host (req.host, else the
// URL's), the header, Content-Length and the body when there is one.
std::string SerializeRequest(const Request& req);

// Parses an HTTP/1.x response head at the start of `data`: the response and
// the head's length, nullopt while the head is incomplete, an error when it is
// malformed. Lines may end in CRLF or a bare LF.
base::Result<std::optional<std::pair<Response, size_t>>> ParseResponseHead(std::string_view data);

}  // namespace unicorv::machinery::util::net
