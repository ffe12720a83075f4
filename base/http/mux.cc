// The multiplexer, the plain-text error answer, request building and the
// recorder: the parts of the layer that touch no socket.
#include <algorithm>
#include <mutex>
#include <utility>

#include "base/http/bounded_parser.h"
#include "base/http/http.h"
#include "base/http/redirect.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/quote.h"

namespace unicorv::base::http {
namespace {

// The digit's value, 0 to 15 ('F' is 5 + 10), or -1 for a character that is no hex digit, which
// callers must check before using it.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns each %XX into one byte, so "%2F" gives 2 * 16 + 15 = 47, a '/'. A '+' stays a '+'. One bad
// escape fails the whole string.
base::Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must exist before they are read: in "/a%2" the '%' is at 2 and the size is 4, so
    // 2 + 2 >= 4 refuses it.
    if (i + 2 >= s.size()) {
      return InvalidArgument("invalid URL escape " + base::strings::Quote(s.substr(i, 3)));
    }
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) {
      return InvalidArgument("invalid URL escape " + base::strings::Quote(s.substr(i, 3)));
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own step passes the '%'.
    i += 2;
  }
  return out;
}

}  // namespace

// Splits the target into a decoded path and a query left as it was sent. The split comes before
// the decoding, so an escaped "%3F" stays part of the path and starts no query.
base::Result<ServerRequest> MakeServerRequest(Request msg, ConnInfo conn) {
  std::string_view target(msg.target().data(), msg.target().size());
  std::string_view rest = target;
  // Absolute form ("http://host/path"), as proxies send it.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (rest.size() >= scheme.size() &&
        std::equal(scheme.begin(), scheme.end(), rest.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
      rest.remove_prefix(scheme.size());
      size_t slash = rest.find_first_of("/?");
      rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      break;
    }
  }
  ServerRequest r;
  if (rest == "*") {
    r.path = "*";
  } else {
    if (rest.empty() || (rest[0] != '/' && rest[0] != '?')) {
      return InvalidArgument("invalid request target " + base::strings::Quote(target));
    }
    size_t q = rest.find('?');
    std::string_view raw_path = rest.substr(0, q);
    if (q != std::string_view::npos) r.raw_query = std::string(rest.substr(q + 1));
    auto path = PercentDecode(raw_path);
    if (!path.ok()) return path.status();
    r.path = std::move(*path);
    if (r.path.empty()) r.path = "/";
  }
  // Moved last: `target` and `rest` are views into the message and must not be used after this.
  r.msg = std::move(msg);
  r.conn = std::move(conn);
  return r;
}

// Patterns are set up by the program, so an empty one, a null handler or a duplicate is fatal
// instead of being reported to the caller.
void Mux::Handle(std::string pattern, Handler h) {
  if (pattern.empty()) LogFatal("http: empty pattern");
  if (!h) LogFatal("http: nil handler for pattern {}", pattern);
  base::WriterLock lock(mu_);
  auto [it, inserted] = patterns_.emplace(std::move(pattern), std::make_shared<const Handler>(std::move(h)));
  if (!inserted) LogFatal("http: multiple registrations for {}", it->first);
}

// The caller holds `mu_`. A pattern without a final '/' can match only in this exact lookup, since
// the walk below tries nothing but prefixes that end in '/'.
std::shared_ptr<const Handler> Mux::Match(std::string_view path) const {
  auto exact = patterns_.find(path);
  if (exact != patterns_.end()) return exact->second;
  // The longest subtree pattern that is a prefix of the path: walk the path's
  // own '/'-ended prefixes from the longest down.
  for (size_t end = path.size(); end > 0;) {
    // For "/v2/keys/a" the prefixes tried are "/v2/keys/", "/v2/" and "/", and the first one
    // registered wins. Moving `end` to the slash found keeps the next search from finding it
    // again.
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string_view::npos) break;
    auto it = patterns_.find(path.substr(0, slash + 1));
    if (it != patterns_.end()) return it->second;
    end = slash;
  }
  return nullptr;
}

void Mux::Serve(ServerRequest& r, ResponseWriter& w) const {
  std::string_view path = r.path;
  if (path.empty()) {
    // A request built by hand without a path: take the target's.
    std::string_view target(r.msg.target().data(), r.msg.target().size());
    path = target.substr(0, target.find('?'));
  }
  std::shared_ptr<const Handler> h;
  {
    // The lock covers the lookup alone. The shared pointer keeps the handler alive while it runs
    // unlocked, so a slow handler does not block Handle.
    base::ReaderLock lock(mu_);
    h = Match(path);
  }
  if (!h) {
    Response res = PlainError(404, "404 page not found");
    res.version(r.msg.version());
    (void)w.Send(std::move(res));  // a send failure means the peer is gone
    return;
  }
  (*h)(r, w);
}

// The handler keeps a bare pointer to this Mux, which must outlive it.
Handler Mux::AsHandler() const {
  return [this](ServerRequest& r, ResponseWriter& w) { Serve(r, w); };
}

Response PlainError(int status, std::string_view text) {
  Response res{static_cast<bh::status>(status), 11};
  res.set(bh::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body().reserve(text.size() + 1);
  res.body().append(text);
  res.body().push_back('\n');
  // Sets Content-Length from the body, so it has to follow the last append.
  res.prepare_payload();
  return res;
}

Response RedirectTo(int status, std::string_view location) {
  // The length is checked before the field is set, so an oversized location gives a 414 answer
  // instead of a redirect.
  if (FieldTooLarge(std::string_view("Location").size(), location.size())) {
    return PlainError(414, "the request's URI is too long to redirect");
  }
  Response res{static_cast<bh::status>(status), 11};
  res.set(bh::field::location, boost::beast::string_view(location.data(), location.size()));
  return res;
}

std::string_view ReasonPhrase(int status) {
  // A negative number would become a huge one in the unsigned cast. Negative and unknown codes
  // both give an empty phrase.
  if (status < 0) return {};
  const bh::status st = bh::int_to_status(static_cast<unsigned>(status));
  if (st == bh::status::unknown) return {};
  const auto text = bh::obsolete_reason(st);
  return {text.data(), text.size()};
}

base::Status ResponseRecorder::Send(Response res) {
  if (Started()) return FailedPrecondition("http: answer already started");
  status = res.result_int();
  // Takes the header fields alone, without the status line.
  header = static_cast<bh::fields&>(res.base());
  body = std::move(res.body());
  return OkStatus();
}

base::Status ResponseRecorder::StartStream(int st, bh::fields headers) {
  if (Started()) return FailedPrecondition("http: answer already started");
  status = st;
  header = std::move(headers);
  streamed = true;
  return OkStatus();
}

base::Status ResponseRecorder::WriteChunk(std::string_view data) {
  if (!streamed) return FailedPrecondition("http: WriteChunk without StartStream");
  // An empty write succeeds but leaves no entry in `chunks`.
  if (data.empty()) return OkStatus();
  chunks.emplace_back(data);
  body.append(data);
  return OkStatus();
}

// Gives a streamed answer as one whole body. `insert` keeps repeated fields, such as two
// Set-Cookie lines, where `set` would leave just the last.
Response ResponseRecorder::ToResponse() const {
  Response res{static_cast<bh::status>(status), 11};
  for (const auto& f : header) res.insert(f.name_string(), f.value());
  res.body() = body;
  return res;
}

}  // namespace unicorv::base::http
