/*
 * Opens a connection for an upgrade request, following 302 answers on the way.
 * ConnectWithRedirects loops over hops: RedirectFollower::Next supplies the request, the dialer
 * sends it, the answer is read until ParseResponseHead finds a whole head, and Answered decides
 * whether to go on. The follower holds the state that outlives a hop: current URL, method, body,
 * redirect count and the header copy without credentials. Next must come before the dial and
 * Answered after the head, because Answered prepares what the following Next returns.
 * SerializeRequest stands apart and turns a request into bytes.
 */
#include "machinery/util/net/redirect.h"

#include <fmt/format.h>

#include <vector>

#include "base/log.h"
#include "machinery/util/net/text.h"

namespace unicorv::machinery::util::net {
namespace {

constexpr size_t kReadChunk = 4096;
constexpr size_t kInitialRawCapacity = 256;

// The method is written unescaped at the start of the request line, so a space, control byte or
// separator in it would change how that line is read.
bool IsTokenMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    if (c <= 0x20 || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The credentials a redirect to another origin must not carry.
void DropCredentials(Header& h) {
  for (const char* key : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) h.Del(key);
}

// The text two hops are compared by. The scheme is part of it, so http and https on the same host
// and port are different origins.
std::string Origin(const Url& u) { return u.scheme + "://" + ToLower(CanonicalAddr(u)); }

}  // namespace

base::Result<std::optional<std::pair<Response, size_t>>> ParseResponseHead(std::string_view data) {
  // Lines end in CRLF or, as HTTP readers tolerate, a bare LF; the head ends
  // at the first empty line.
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (;;) {
    size_t nl = data.find('\n', pos);
    // No empty line yet means incomplete, not malformed: even garbage is judged only once its head
    // has ended, so the caller has to bound how much it reads.
    if (nl == std::string_view::npos) return std::optional<std::pair<Response, size_t>>();
    std::string_view line = data.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Once the loop breaks, pos is just past the empty line, which makes it the length of the head
    // and the offset of the first byte after it.
    pos = nl + 1;
    if (line.empty()) break;
    lines.push_back(line);
  }
  auto malformed = [](std::string_view why) {
    return base::InvalidArgument(fmt::format("malformed HTTP response: {}", why));
  };
  std::string_view status_line = lines.empty() ? std::string_view() : lines[0];
  if (!status_line.starts_with("HTTP/1.")) return malformed("bad status line");
  size_t sp = status_line.find(' ');
  // Three characters must follow the space. In "HTTP/1.1 200" the space is at 8 and the size is
  // 12, just enough; the reason may be absent.
  if (sp == std::string_view::npos || status_line.size() < sp + 4) return malformed("bad status line");
  std::string_view code = status_line.substr(sp + 1, 3);
  Response r;
  for (char c : code) {
    if (c < '0' || c > '9') return malformed("bad status code");
    r.status = r.status * 10 + (c - '0');
  }
  if (status_line.size() > sp + 4) {
    // A fourth character has to be a space, so "200OK" is refused rather than read as 200.
    if (status_line[sp + 4] != ' ') return malformed("bad status code");
    r.reason = std::string(status_line.substr(sp + 5));
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return malformed("bad header line");
    std::string_view key = line.substr(0, colon);
    // Blanks inside or after the name are refused too, so "Name : x" is malformed, and so is a
    // folded line that starts with a space.
    for (unsigned char c : key) {
      if (c <= 0x20 || c >= 0x7f) return malformed("bad header name");
    }
    r.header.Add(key, std::string(TrimSpace(line.substr(colon + 1))));
  }
  return std::optional<std::pair<Response, size_t>>(std::make_pair(std::move(r), pos));
}

RedirectFollower::RedirectFollower(std::string_view method, const Url& url, const Header& header,
                                   std::shared_ptr<const std::string> body)
    : location_(url), method_(method), origin_(Origin(url)), header_(header), body_(std::move(body)) {}

base::Result<Request> RedirectFollower::Next() {
  // The count is tested before the next dial: ten redirects still yield an eleventh request, while
  // an eleventh redirect fails here with the count 11.
  if (redirects_ > kMaxRedirects) return base::FailedPrecondition(fmt::format("too many redirects ({})", redirects_));
  if (!IsTokenMethod(method_)) return base::InvalidArgument(fmt::format("invalid method {}", Quote(method_)));
  // Compared with the starting origin, not the previous hop. Once made, the stripped copy stays in
  // use, so a later redirect back to the start doesn't bring the credentials back.
  if (!stripped_ && Origin(location_) != origin_) {
    stripped_ = header_;
    DropCredentials(*stripped_);
  }
  Request req;
  req.method = method_;
  req.url = location_;
  req.header = stripped_ ? *stripped_ : header_;
  req.body = body_;
  return req;
}

base::Result<bool> RedirectFollower::Answered(const Response& resp) {
  if (resp.status != 302) return false;
  std::string target = resp.header.Get("Location");
  if (target.empty()) return base::InvalidArgument(fmt::format("{} response missing Location header", resp.status));
  auto ref = ParseUrl(target);
  if (!ref.ok()) return base::InvalidArgument(fmt::format("malformed Location header: {}", ref.status().message()));
  // The new location is the base for the next relative one. With "/other/path" as the current
  // path, "next" leads to "/other/next".
  location_ = ResolveReference(location_, *ref);
  method_ = "GET";
  body_ = nullptr;
  ++redirects_;
  return true;
}

base::Result<UpgradeConnection> ConnectWithRedirects(std::string_view method, const Url& url,
                                                     const Header& header,
                                                     std::shared_ptr<const std::string> body,
                                                     Dialer& dialer) {
  std::string raw;
  raw.reserve(kInitialRawCapacity);
  RedirectFollower follower(method, url, header, std::move(body));
  for (;;) {
    UNICORV_ASSIGN_OR_RETURN(Request req, follower.Next());
    UNICORV_ASSIGN_OR_RETURN(std::unique_ptr<Connection> conn, dialer.Dial(req));

    // The buffer is shared by all hops; without this the bytes of a redirect answer would be
    // parsed again and handed to the caller.
    raw.clear();
    base::Result<std::optional<std::pair<Response, size_t>>> head = std::optional<std::pair<Response, size_t>>();
    char buf[kReadChunk];
    base::Status read_error;
    while (head.ok() && !head->has_value()) {
      if (raw.size() >= kMaxResponseHeadBytes) {
        read_error = base::ResourceExhausted("response head larger than 16384 bytes");
        break;
      }
      // Capped by the room left, so raw never grows past the limit: with 14000 bytes held, at most
      // 2384 more are asked for.
      size_t want = std::min(kReadChunk, kMaxResponseHeadBytes - raw.size());
      base::Result<size_t> n = conn->Read(std::span<char>(buf, want));
      if (!n.ok()) {
        read_error = n.status();
        break;
      }
      if (*n == 0) {
        // A stream that ends before its first byte is told apart from one cut off inside the head.
        read_error = raw.empty() ? ErrEOF() : base::Unavailable("unexpected EOF");
        break;
      }
      raw.append(buf, *n);
      head = ParseResponseHead(raw);
    }
    if (!head.ok()) read_error = head.status();
    // A head that can't be read is not a failure of the call: the connection and the bytes so far
    // go to the caller, who can still pass them on.
    if (!read_error.ok()) {
      base::LogWarning("Error reading backend response: {}", read_error.message());
      return UpgradeConnection{std::move(conn), std::move(raw)};
    }
    // The status is looked at after the close below, so a bad redirect also closes its connection
    // before the error is returned.
    auto followed = follower.Answered((*head)->first);
    if (followed.ok() && !*followed) return UpgradeConnection{std::move(conn), std::move(raw)};
    (void)conn->Close();  // a redirect's body is never read
    if (!followed.ok()) return followed.status();
  }
}

std::string SerializeRequest(const Request& req) {
  std::string target = req.url.path.empty() ? "/" : req.url.path;
  if (!req.url.raw_query.empty()) target += "?" + req.url.raw_query;
  std::string out = req.method + " " + target + " HTTP/1.1\r\nHost: " + (req.host.empty() ? req.url.host : req.host) + "\r\n";
  for (const auto& [k, values] : req.header.fields()) {
    // Both are written from the request itself, so copies in the header would send them twice.
    if (k == "Host" || k == "Content-Length") continue;
    for (const auto& v : values) out += k + ": " + v + "\r\n";
  }
  // A body that is present but empty still sends "Content-Length: 0"; a null body sends no length
  // at all.
  if (req.body) out += "Content-Length: " + std::to_string(req.body->size()) + "\r\n";
  out += "\r\n";
  if (req.body) out += *req.body;
  return out;
}

}  // namespace unicorv::machinery::util::net
