/*
 * Serves exec, attach and port forwarding in two steps. GetExec, GetAttach and GetPortForward
 * store the runtime request in the token cache and return a URL holding the token; ServeHTTP later
 * takes that URL's path, spends the token and passes the stored request to the matching protocol
 * handler. The handlers reach the container runtime through an Adapter. What runs is thus fixed
 * when the URL is made, and the later request chooses only its output streams. The URL prefix
 * worked out in the constructor is used both to build and to match paths, so the two must stay in
 * step.
 */
#include "pkg/corvlet/server/streaming/server.h"

#include <unistd.h>

#include "base/log.h"
#include "base/strings/url.h"
#include "machinery/util/httpstream/httpstream.h"
#include "pkg/corvlet/server/portforward/portforward.h"
#include "pkg/corvlet/server/remotecommand/remotecommand.h"

namespace unicorv::pkg::corvlet::server::streaming {
namespace {

namespace bh = ::unicorv::base::http::bh;

// The runtime as the protocols' callbacks: the container is the runtime's
// container ID, the pod the sandbox ID; pod names and uids are dropped.
class Adapter final : public remotecommand::Executor,
                      public remotecommand::Attacher,
                      public portforward::PortForwarder {
 public:
  // Holds a plain reference, so the runtime must stay alive for as long as a session uses the
  // adapter.
  explicit Adapter(Runtime& rt) : rt_(rt) {}
  // The timeout parameter is unnamed because it is not passed on: the runtime's Exec gets no time
  // limit from here.
  base::Status ExecInContainer(const std::string&, const std::string&, const std::string& container,
                               const std::vector<std::string>& cmd, framer::ReadCloser* in,
                               container::WriteCloser* out, container::WriteCloser* err, bool tty,
                               remotecommand::SizeQueue* resize, std::chrono::milliseconds,
                               std::optional<remotecommand::ExitCode>* exit) override {
    std::optional<int> code;
    base::Status st = rt_.Exec(container, cmd, in, out, err, tty, resize, &code);
    // Without a code from the runtime *exit keeps the value it had, so a caller can tell "no exit
    // code" from exit code 0.
    if (code) *exit = remotecommand::ExitCode{*code};
    return st;
  }
  base::Status AttachContainer(const std::string&, const std::string&, const std::string& container,
                               framer::ReadCloser* in, container::WriteCloser* out, container::WriteCloser* err,
                               bool tty, remotecommand::SizeQueue* resize) override {
    return rt_.Attach(container, in, out, err, tty, resize);
  }
  bool StartExecInContainer(const std::string& container, const std::vector<std::string>& cmd,
                            framer::ReadCloser* in, container::WriteCloser* out, container::WriteCloser* err, bool tty,
                            remotecommand::SizeQueue* resize, remotecommand::ExecDone done) override {
    // Only the completion needs translating, from a plain int to ExitCode. `done` is moved into
    // the callback because it may run after this call has returned.
    return rt_.StartExec(container, cmd, in, out, err, tty, resize,
                         [done = std::move(done)](base::Status st, std::optional<int> code) {
                           std::optional<remotecommand::ExitCode> exit;
                           if (code) exit = remotecommand::ExitCode{*code};
                           done(std::move(st), exit);
                         });
  }
  bool StartAttachContainer(const std::string& container, framer::ReadCloser* in, container::WriteCloser* out,
                            container::WriteCloser* err, bool tty, remotecommand::SizeQueue* resize,
                            std::function<void(base::Status)> done) override {
    return rt_.StartAttach(container, in, out, err, tty, resize, std::move(done));
  }
  base::Status PortForward(const std::string& pod, const std::string&, int32_t port,
                           container::ReadWriteCloser& stream) override {
    // `pod` is the sandbox ID that ServePortForward hands over in the place of a pod name.
    return rt_.PortForward(pod, port, stream);
  }
  base::Result<std::unique_ptr<base::http::HijackedConn>> DialPort(const std::string& pod, const std::string&,
                                                                   int32_t port) override {
    return rt_.DialPort(pod, port);
  }
  bool DialsPorts() const override { return rt_.DialsPorts(); }
  bool DialPortLater(const std::string& pod, const std::string&, int32_t port, DialDone done) override {
    return rt_.DialPortLater(pod, port, std::move(done));
  }

 private:
  Runtime& rt_;
};

// The token's request gives stdin and the terminal. The output streams are
// the client's choice when the URL carries it ("output", "error" as the
// agent's own routes take them): a client that asked for stdout alone must
// not be waited for a stderr stream it will never open.
remotecommand::Options OptionsFor(bool in, bool tty, const base::http::ServerRequest& r) {
  // A terminal merges both outputs into one stream, so stderr is off with a TTY.
  remotecommand::Options o{.Stdin = in, .Stdout = true, .Stderr = !tty, .TTY = tty};
  base::strings::QueryValues q;
  (void)base::strings::ParseQuery(r.raw_query, q);
  // A URL that mentions neither output keeps the defaults. Naming one of them turns the other off
  // unless it is named too: "output=1" alone leaves stderr off.
  if (!q.contains("output") && !q.contains("error")) return o;
  auto on = [&](const char* k) { return q.contains(k) && !q[k].empty() && q[k].front() == "1"; };
  remotecommand::Options asked = o;
  asked.Stdout = on("output");
  asked.Stderr = on("error") && !tty;
  // If the choice leaves no stream at all, the defaults are used instead. For a TTY request
  // without stdin, "error=1" asks for stderr, which a TTY rules out, so the result is stdout.
  return asked.Stdin || asked.Stdout || asked.Stderr ? asked : o;
}

}  // namespace

const Config& DefaultStreamingConfig() {
  // Built once on first use, which the language makes thread safe, and not freed, so it stays
  // valid during static destruction at exit.
  static const Config* c = [] {
    auto* c = new Config;
    c->SupportedRemoteCommandProtocols = machinery::util::httpstream::SupportedStreamingProtocols();
    c->SupportedPortForwardProtocols = {portforward::kPortForwardProtocolV1Name};
    return c;
  }();
  return *c;
}

// NotFound is what WriteError turns into a 404.
base::Status ErrorStreamingDisabled(std::string_view method) {
  return base::NotFound("streaming method " + std::string(method) + " disabled");
}

// Codes other than NotFound and ResourceExhausted are sent as 500, with the status message as the
// body.
base::Status WriteError(const base::Status& err, base::http::ResponseWriter& w) {
  int code = 500;
  base::http::Response res;
  if (err.code() == base::Code::kNotFound) {
    code = 404;
  } else if (err.code() == base::Code::kResourceExhausted) {
    code = 429;
  }
  res = base::http::PlainError(code, err.message());
  // After one token lifetime the tokens that fill the cache now have expired, so a retry then can
  // find room.
  if (code == 429) res.set(bh::field::retry_after, std::to_string(kTokenLifetime.count()));
  res.body() = err.message();
  // Sets the length from the body, so it has to follow the body assignment.
  res.prepare_payload();
  return w.Send(std::move(res));
}

std::unique_ptr<Server> Server::New(Config config, std::shared_ptr<Runtime> runtime) {
  return std::unique_ptr<Server>(new Server(std::move(config), std::move(runtime)));
}

// Splits the base URL into origin_, the scheme and host, and dir_, the path up to its last slash.
// A base path of /a/b gives dir_ "/a/", /a/b/ gives "/a/b/", and no path gives "/".
Server::Server(Config config, std::shared_ptr<Runtime> runtime)
    : config_(std::move(config)),
      runtime_(std::move(runtime)),
      forwards_(std::make_shared<portforward::ForwardBudget>(config_.MaxForwardedConnections)) {
  std::string base;
  if (config_.BaseURL) {
    base = *config_.BaseURL;
  } else {
    base = std::string(config_.TLSConfig ? "https" : "http") + "://" + config_.Addr;
    config_.BaseURL = base;
  }
  std::string path = base;
  if (auto s = base.find("://"); s != std::string::npos) {
    // The search starts past "://", so the slash found is the one that ends the host. With none,
    // substr takes the whole string as the origin.
    size_t p = base.find('/', s + 3);
    origin_ = base.substr(0, p);
    path = p == std::string::npos ? "" : base.substr(p);
  }
  // Resolving "exec/<token>" against the base replaces its last segment.
  size_t slash = path.rfind('/');
  dir_ = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
  // Needed for a base without a scheme, whose path may lack the leading slash: "a/b" gives "a/"
  // and then "/a/". ServeHTTP matches paths against this prefix.
  if (dir_.front() != '/') dir_ = "/" + dir_;
}

std::string Server::BuildURL(const std::string& method, const std::string& token) const {
  // dir_ begins and ends with a slash, so no separator is added around it.
  return origin_ + dir_ + method + "/" + token;
}

base::Result<rt::ExecResponse> Server::GetExec(const rt::ExecRequest& req) {
  // Checked before Insert so that a refused request does not use up one of the cache's places.
  if (req.container_id().empty()) return base::InvalidArgument("missing required container_id");
  // A full cache comes back from here as ResourceExhausted, the status that WriteError answers
  // with 429.
  UNICORV_ASSIGN_OR_RETURN(std::string token, cache_.Insert(req));
  rt::ExecResponse resp;
  resp.set_url(BuildURL("exec", token));
  return resp;
}

base::Result<rt::AttachResponse> Server::GetAttach(const rt::AttachRequest& req) {
  if (req.container_id().empty()) return base::InvalidArgument("missing required container_id");
  UNICORV_ASSIGN_OR_RETURN(std::string token, cache_.Insert(req));
  rt::AttachResponse resp;
  resp.set_url(BuildURL("attach", token));
  return resp;
}

base::Result<rt::PortForwardResponse> Server::GetPortForward(const rt::PortForwardRequest& req) {
  // The sandbox takes the container's place as the required ID; the ports are stored as given,
  // without a check here.
  if (req.pod_sandbox_id().empty()) return base::InvalidArgument("missing required pod_sandbox_id");
  UNICORV_ASSIGN_OR_RETURN(std::string token, cache_.Insert(req));
  rt::PortForwardResponse resp;
  resp.set_url(BuildURL("portforward", token));
  return resp;
}

// The path and HTTP method are checked before the token is consumed, so a request refused by them
// leaves the token usable. `hold` is opaque here and is passed on to the protocol handler once a
// stored request matches its route.
void Server::ServeHTTP(base::http::ServerRequest& r, base::http::ResponseWriter& w, std::shared_ptr<void> hold) {
  // <dir>{exec,attach,portforward}/<token>
  std::string_view path = r.path;
  auto not_found = [&] { (void)w.Send(base::http::PlainError(404, "404 page not found")); };
  if (!path.starts_with(dir_)) return not_found();
  path.remove_prefix(dir_.size());
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return not_found();
  std::string_view method = path.substr(0, slash), token = path.substr(slash + 1);
  // The token must be a single segment: "exec/abc/" leaves "abc/" after the first slash and is
  // refused.
  if ((method != "exec" && method != "attach" && method != "portforward") || token.empty() ||
      token.find('/') != std::string_view::npos) {
    return not_found();
  }
  if (r.msg.method() != bh::verb::get && r.msg.method() != bh::verb::post) {
    (void)w.Send(base::http::PlainError(405, "405 method not allowed"));
    return;
  }
  // Spent here whatever follows: a token works once, on its own route only.
  auto req = cache_.Consume(std::string(token));
  // Unknown, used and expired tokens get the same 404 as a wrong path.
  if (!req) return not_found();
  if (method == "exec") {
    // The stored type must fit the route. An exec token presented under "attach" falls through to
    // the 404 at the end, and is spent all the same.
    if (auto* e = std::get_if<rt::ExecRequest>(&*req)) return ServeExec(*e, r, w, std::move(hold));
  } else if (method == "attach") {
    if (auto* a = std::get_if<rt::AttachRequest>(&*req)) return ServeAttach(*a, r, w, std::move(hold));
  } else if (auto* p = std::get_if<rt::PortForwardRequest>(&*req)) {
    return ServePortForward(*p, r, w, std::move(hold));
  }
  not_found();
}

void Server::ServeExec(const rt::ExecRequest& req, base::http::ServerRequest& r, base::http::ResponseWriter& w,
                       std::shared_ptr<void> hold) {
  // The two empty strings are the pod name and uid, which the Adapter ignores. The command comes
  // from the stored request, not from the URL.
  remotecommand::ServeExec(w, r, std::make_shared<Adapter>(*runtime_), "", "", req.container_id(), {req.cmd().begin(), req.cmd().end()},
                           OptionsFor(req.stdin(), req.tty(), r),
                           {config_.StreamIdleTimeout, config_.StreamCreationTimeout,
                            config_.SupportedRemoteCommandProtocols, std::move(hold)});
}

void Server::ServeAttach(const rt::AttachRequest& req, base::http::ServerRequest& r, base::http::ResponseWriter& w,
                         std::shared_ptr<void> hold) {
  // Differs from exec in having no command; the output streams are settled by the same OptionsFor.
  remotecommand::ServeAttach(w, r, std::make_shared<Adapter>(*runtime_), "", "", req.container_id(), OptionsFor(req.stdin(), req.tty(), r),
                             {config_.StreamIdleTimeout, config_.StreamCreationTimeout,
                              config_.SupportedRemoteCommandProtocols, std::move(hold)});
}

void Server::ServePortForward(const rt::PortForwardRequest& req, base::http::ServerRequest& r,
                              base::http::ResponseWriter& w, std::shared_ptr<void> hold) {
  portforward::V4Options o;
  // The ports are those stored with the token; the query of this request is not consulted.
  for (int32_t p : req.port()) o.Ports.push_back(p);
  // Sessions of this Server share the one budget in forwards_, so MaxForwardedConnections bounds
  // them together and not one by one.
  portforward::ServePortForward(w, r, std::make_shared<Adapter>(*runtime_), req.pod_sandbox_id(), "", o,
                                {.idle_timeout = config_.StreamIdleTimeout,
                                 .creation_timeout = config_.StreamCreationTimeout,
                                 .protocols = config_.SupportedPortForwardProtocols,
                                 .budget = forwards_,
                                 .hold = std::move(hold),
                                 .dial_turn = {.after = config_.DialTurnTimeout,
                                               .error = config_.DialTurnError,
                                               .clock = config_.DialTurnClock}});
}

// Blocks in Serve until the server ends, for instance after a stop request. The listening
// descriptor belongs to this method, which closes it both when the server cannot be made and after
// Serve returns.
base::Status Server::Start(bool stay_up, std::stop_token stop) {
  if (!stay_up) return base::Unimplemented("stayUp=false is not yet implemented");
  UNICORV_ASSIGN_OR_RETURN(int fd, base::http::Listen(config_.Addr));
  base::http::ServerOptions o;
  o.tls = config_.TLSConfig;
  // The handler captures `this`, so the Server must outlive the call to Start.
  auto srv = base::http::Server::New([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) { ServeHTTP(r, w); },
                                     o);
  if (!srv.ok()) {
    ::close(fd);
    return srv.status();
  }
  // If the stop was requested already, the callback runs right here, before Serve. Declared after
  // srv, it is destroyed first, and its destructor waits for a callback running on another thread,
  // so *srv is still alive for it.
  std::stop_callback on_stop(stop, [&] { (*srv)->RequestStop(); });
  base::Status st = (*srv)->Serve(fd);
  ::close(fd);
  return st;
}

// Does not end a running Start; that is done through the stop token given to it.
base::Status Server::Stop() { return base::Unimplemented("not yet implemented"); }

}  // namespace unicorv::pkg::corvlet::server::streaming
