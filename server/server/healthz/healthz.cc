/*
 * Turns a list of checks into HTTP handlers and registers them on either kind of mux. Install puts
 * the combined handler at the root path and one handler per check below it, and the same shared
 * checker objects serve both. Checks run anew on each request, since no verdict is cached. A
 * failing check's message goes out only through CheckHandler; RootHandler prints just the name.
 */
#include "server/server/healthz/healthz.h"

#include "base/http/default_mux.h"
#include "base/strings/url.h"

namespace unicorv::server::server::healthz {
namespace {

namespace http = base::http;

class Ping final : public HealthzChecker {
 public:
  std::string Name() const override { return "ping"; }
  base::Status Check(const http::ServerRequest&) const override { return base::OkStatus(); }
};

// Adapts a plain function to the checker interface; the function must not be empty, as Check calls
// it without testing.
class Named final : public HealthzChecker {
 public:
  Named(std::string name, std::function<base::Status(const http::ServerRequest&)> check)
      : name_(std::move(name)), check_(std::move(check)) {}
  std::string Name() const override { return name_; }
  base::Status Check(const http::ServerRequest& r) const override { return check_(r); }

 private:
  std::string name_;
  std::function<base::Status(const http::ServerRequest&)> check_;
};

http::Response Ok(std::string body) {
  http::Response res{http::bh::status::ok, 11};
  res.body() = std::move(body);
  return res;
}

// Walks the query piece by piece: "a=b&verbose=0" gives the keys "a" and then "verbose", which
// matches whatever its value. A key that can't be unescaped is skipped.
bool HasVerbose(std::string_view raw_query) {
  // Any value counts, also none at all ("?verbose").
  for (std::string_view rest = raw_query; !rest.empty();) {
    auto amp = rest.find_first_of("&;");
    std::string_view piece = rest.substr(0, amp);
    // The npos case ends the loop; npos + 1 would wrap to 0 and scan the last piece forever.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto key = piece.substr(0, piece.find('='));
    auto decoded = base::strings::QueryUnescape(key);
    if (decoded.ok() && *decoded == "verbose") return true;
  }
  return false;
}

template <typename M>
void Install(M& m, std::vector<CheckerPtr> checks) {
  // Without this an empty list would pass at the root while running no check.
  if (checks.empty()) checks.push_back(PingHealthz());
  // Passes a copy, because the loop below still needs the list.
  m.Handle("/healthz", RootHandler(checks));
  for (const auto& c : checks) m.Handle("/healthz/" + c->Name(), CheckHandler(c));
}

}  // namespace

CheckerPtr PingHealthz() {
  static const CheckerPtr ping = std::make_shared<Ping>();
  return ping;
}

CheckerPtr NamedCheck(std::string name, std::function<base::Status(const http::ServerRequest&)> check) {
  return std::make_shared<Named>(std::move(name), std::move(check));
}

http::Handler RootHandler(std::vector<CheckerPtr> checks) {
  return [checks = std::move(checks)](http::ServerRequest& r, http::ResponseWriter& w) {
    std::string buf;
    bool failed = false;
    // Goes on after a failure so that the body reports each check.
    for (const auto& c : checks) {
      if (c->Check(r).ok()) {
        buf += "[+]" + c->Name() + " ok\n";
      } else {
        buf += "[-]" + c->Name() + " failed: reason withheld\n";
        failed = true;
      }
    }
    // A failure sends the per-check lines whether or not the query asks for verbose output.
    if (failed) {
      (void)w.Send(http::PlainError(500, buf + "healthz check failed"));
      return;
    }
    if (HasVerbose(r.raw_query)) {
      (void)w.Send(Ok(buf + "healthz check passed\n"));
      return;
    }
    (void)w.Send(Ok("ok"));
  };
}

http::Handler CheckHandler(CheckerPtr check) {
  return [check = std::move(check)](http::ServerRequest& r, http::ResponseWriter& w) {
    if (auto st = check->Check(r); !st.ok()) {
      (void)w.Send(http::PlainError(500, "internal server error: " + st.message()));
      return;
    }
    (void)w.Send(Ok("ok"));
  };
}

void InstallHandler(mux::PathRecorderMux& m, std::vector<CheckerPtr> checks) { Install(m, std::move(checks)); }
void InstallHandler(http::Mux& m, std::vector<CheckerPtr> checks) { Install(m, std::move(checks)); }

void DefaultHealthz(std::vector<CheckerPtr> checks) {
  // A second registration of "/healthz" would end the process.
  static const bool installed = (InstallHandler(http::DefaultMux(), std::move(checks)), true);
  (void)installed;
}

}  // namespace unicorv::server::server::healthz
