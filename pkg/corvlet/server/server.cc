#include "pkg/corvlet/server/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "base/file.h"
#include "base/http/answer_budget.h"
#include "base/http/answer_later.h"
#include "base/http/redirect.h"
#include "base/http/request_owner.h"
#include "base/http/status_keeping_later.h"
#include "base/log.h"
#include "base/metrics/metrics.h"
#include "base/profiler/handlers.h"
#include "base/strings/text.h"
#include "base/strings/url.h"
#include "machinery/reflect/json.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/corvlet/server/container_metrics.h"
#include "pkg/corvlet/server/log_handler.h"
#include "pkg/corvlet/server/remotecommand/remotecommand.h"
#include "server/authentication/user/privileged.h"
#include "server/server/healthz/healthz.h"
#include "server/server/httplog/httplog.h"
#include "server/util/proxy/relayed_for.h"

namespace unicorv::pkg::corvlet::server {
namespace {

namespace http = ::unicorv::base::http;
namespace request = ::unicorv::server::endpoints::request;
namespace healthz = ::unicorv::server::server::healthz;
namespace httplog = ::unicorv::server::server::httplog;
namespace reflect = ::unicorv::machinery::reflect;

using Params = ws::PathParams;

std::string Param(const Params& p, const char* name) {
  auto it = p.find(name);
  return it == p.end() ? "" : it->second;
}

std::string FullName(const std::string& name, const std::string& ns) { return name + "_" + ns; }

// The body is the text as given: a line feed is part of the text where the
// answer has one.
http::Response PlainText(int status, std::string_view text) {
  http::Response r = http::PlainError(status, text);
  r.body().pop_back();  // the plain error's own line feed
  r.prepare_payload();
  return r;
}

void Plain(http::ResponseWriter& w, int status, std::string_view text) { (void)w.Send(PlainText(status, text)); }

// The JSON bytes with status 200; no data: the status alone.
http::Response JsonResponse(std::string data) {
  http::Response r{http::bh::status::ok, 11};
  if (!data.empty()) {
    r.set(http::bh::field::content_type, "application/json");
    r.body() = std::move(data);
  }
  return r;
}

void WriteJsonResponse(http::ResponseWriter& w, std::string data) {
  if (auto st = w.Send(JsonResponse(std::move(data))); !st.ok()) base::LogError("Error writing response: {}", st.message());
}

// The streaming server's error answers: 404 for what is not there, 429 (with
// the token lifetime to wait) for too many requests in flight, 500 else.
http::Response StreamingError(const base::Status& err) {
  if (err.code() == base::Code::kNotFound) return PlainText(404, err.message());
  if (err.code() == base::Code::kResourceExhausted) {
    http::Response r = PlainText(429, err.message());
    r.set(http::bh::field::retry_after, "60");
    return r;
  }
  return PlainText(500, err.message());
}

void WriteStreamingError(http::ResponseWriter& w, const base::Status& err) { (void)w.Send(StreamingError(err)); }

http::Response Redirect(const std::string& url) { return http::RedirectTo(302, url); }

// The runtime's one-use URL with the client's query: the streaming server
// reads from it which of the streams the client will open.
std::string WithQuery(const std::string& url, const std::string& query) {
  if (query.empty()) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + query;
}

// What the runtime's client gives when its request time-out passed.
base::Status LookupTimedOut() { return base::DeadlineExceeded("rpc error: code = 4 desc = Deadline Exceeded"); }

// The runtime's answer to a streaming request (its one-use URL or its
// error), or none: the runtime streams through the agent.
using StreamAnswer = std::function<std::optional<http::Response>()>;

// Where an answer waits for its turn, how long at most, and what it is
// when it cannot be made: the runtime's time-out error once its wait has
// lasted as long as the runtime would have let the ask run, or when there
// was no room to queue it.
struct InTurn {
  const remotecommand::LookupTurns& turns;
  std::chrono::milliseconds deadline;
  base::clock::Clock* clock;
  std::string full;  // the 429's text
};

// A streaming request's ask of the runtime, on the lookup pool.
InTurn LookupTurn(const ServerOptions& o) {
  static const remotecommand::LookupTurns kLookups(&remotecommand::RunInLookupTurn);
  return {o.Turns ? o.Turns : kLookups, o.LookupDeadline, o.LookupClock,
          "too many streaming requests waiting for the runtime"};
}

// A command of /run, on the command pool, within the same deadline: the
// runtime's request time-out, at which a running command is ended.
InTurn CommandTurn(const ServerOptions& o) {
  static const remotecommand::LookupTurns kCommands(&remotecommand::RunInCommandTurn);
  return {o.RunTurns ? o.RunTurns : kCommands, o.LookupDeadline, o.LookupClock,
          "too many commands waiting for the runtime"};
}

// Asking the runtime may wait on its engine for as long as the runtime's
// request time-out: the answer is made in a turn of whom the request is
// for, on the turns' pool, and sent from there, so the handler returns at
// once and a slow engine (or a command that does not end) holds back only
// that user's asks. `hold` (the request's stream place) is kept until just
// before the answer goes. False when this answer cannot be made later (it runs
// on its connection's loop, or has no connection): ask on this thread.
bool AnswerInTurn(http::ServerRequest& r, http::ResponseWriter& w, std::shared_ptr<void> hold, StreamAnswer ask,
                  const InTurn& in) {
  const base::ShareOwner owner = http::RequestOwner(r);
  auto later = http::AnswerLater(w);
  if (!later) return false;
  // One cell for both ends (only one of them runs), so the place goes
  // before whichever answer leaves, not when the turn is let go later.
  auto place = std::make_shared<std::shared_ptr<void>>(std::move(hold));
  auto run = [later, gone = r.gone, place, ask = std::move(ask)] {
    // A client that left while its lookup waited for a turn costs the
    // runtime nothing.
    if (gone.stop_requested()) return;
    auto answer = ask();
    place->reset();
    (void)later->Send(answer ? std::move(*answer) : PlainText(500, "streaming methods not supported by runtime"));
  };
  // Still waiting for its turn when the runtime would have given up on the
  // ask: the runtime's own time-out answer, and the place goes.
  remotecommand::TurnDeadline deadline{
      .after = in.deadline,
      .expired =
          [later, place] {
            place->reset();  // the place goes before the answer
            (void)later->Send(StreamingError(LookupTimedOut()));
          },
      .clock = in.clock};
  if (!in.turns(owner, std::move(run), std::move(deadline))) {
    (void)later->Send(StreamingError(base::ResourceExhausted(in.full)));
  }
  return true;
}

base::Result<std::string> EncodePods(const std::vector<v1::Pod>& pods) {
  v1::PodList list;
  list.TypeMeta.Kind = "PodList";
  list.TypeMeta.APIVersion = "v1";
  list.Items = pods;
  return reflect::ToJson(list);
}

std::vector<std::string> QueryAll(const http::ServerRequest& r, const std::string& name) {
  base::strings::QueryValues q;
  (void)base::strings::ParseQuery(r.raw_query, q);
  auto it = q.find(name);
  return it == q.end() ? std::vector<std::string>{} : it->second;
}

// /proc/self/cmdline: the arguments separated by NUL bytes.
void Cmdline(http::ServerRequest&, http::ResponseWriter& w) {
  auto text = base::ReadFile("/proc/self/cmdline");
  if (!text.ok()) return Plain(w, 500, text.status().message());
  std::string body = *text;
  if (!body.empty() && body.back() == '\0') body.pop_back();
  http::Response r{http::bh::status::ok, 11};
  r.set(http::bh::field::content_type, "text/plain; charset=utf-8");
  r.body() = std::move(body);
  (void)w.Send(std::move(r));
}

}  // namespace

base::Status SyncLoopHealthCheck(HostInterface& host, std::chrono::system_clock::time_point now) {
  auto gap = 2 * host.ResyncInterval();
  if (gap < std::chrono::minutes(5)) gap = std::chrono::minutes(5);
  auto entry = host.LatestLoopEntryTime();
  if (entry == std::chrono::system_clock::time_point{}) return base::OkStatus();
  if (now > entry + gap) return base::Internal("Sync Loop took longer than expected.");
  return base::OkStatus();
}

void FilteringContainer::Add(ws::WebServicePtr s) {
  const std::string root = s->RootPath();
  services_.Add(std::move(s));
  auto dispatch = [this](http::ServerRequest& r, http::ResponseWriter& w) { services_.Dispatch(r, w); };
  if (root.ends_with('/')) {
    if (root.size() > 1) mux_.Handle(root.substr(0, root.size() - 1), dispatch);
    mux_.Handle(root, dispatch);
  } else {
    mux_.Handle(root, dispatch);
    mux_.Handle(root + "/", dispatch);
  }
}

void FilteringContainer::Filter(FilterFunc f) { filters_.push_back(std::move(f)); }

void FilteringContainer::Handle(const std::string& path, http::Handler h) {
  mux_.Handle(path, std::move(h));
  handle_paths_.push_back(path);
}

void FilteringContainer::ServeHTTP(http::ServerRequest& r, http::ResponseWriter& w) const {
  // Each filter hands on to the next; the last one to the routes.
  std::function<void(size_t, http::ServerRequest&, http::ResponseWriter&)> step =
      [&](size_t i, http::ServerRequest& req, http::ResponseWriter& rw) {
        if (i == filters_.size()) return mux_.Serve(req, rw);
        filters_[i](req, rw, [&, i](http::ServerRequest& q, http::ResponseWriter& qw) { step(i + 1, q, qw); });
      };
  step(0, r, w);
}

Server::Server(HostInterface* host, stats::ResourceAnalyzer* analyzer, ServerOptions o)
    : host_(host), analyzer_(analyzer), o_(std::move(o)), contexts_(request::NewRequestContextMapper()) {
  if (!o_.Limits) o_.Limits = StreamLimits::New();
  serve_ = request::WithRequestContext([this](http::ServerRequest& r, http::ResponseWriter& w) { cont_.ServeHTTP(r, w); },
                                       contexts_);
  if (o_.Auth) InstallAuthFilter();
  InstallDefaultHandlers();
  if (o_.EnableDebuggingHandlers) {
    InstallDebuggingHandlers();
    // Every wait for a lock recorded, served as /debug/pprof/block.
    if (o_.EnableContentionProfiling) base::profiler::SetBlockProfileRate(1);
  }
}

void Server::InstallAuthFilter() {
  cont_.Filter([this, auth = o_.Auth, contexts = contexts_](http::ServerRequest& r, http::ResponseWriter& w,
                                                            const http::Handler& next) {
    ::unicorv::server::authentication::user::InfoPtr who;
    if (!Admit(*auth, r, w, &who)) return;
    if (auto ctx = contexts->Get(r)) (void)contexts->Update(r, request::WithUser(*ctx, who));
    http::SetAnswerOwner(r, AnswerOwnerOf(r, who));
    // With the owner's share full the answer could only wait, holding its
    // bytes: it is not made at all.
    if (!http::AwaitAnswerRoom(r)) {
      (void)w.Send(http::BudgetFull());
      return;
    }
    next(r, w);
  });
}

http::AnswerOwner Server::AnswerOwnerOf(const http::ServerRequest& r,
                                        const ::unicorv::server::authentication::user::InfoPtr& who) const {
  if (!who) return {};
  auto share = o_.Limits->ShareOf(who->GetName(), RelayedFor(r));
  // What the API server relays for a user it names is that user's; the
  // rest it sends is for its administrators and the cluster's components.
  if (share.relay) return share.user.empty() ? http::AnswerOwner{who->GetName(), true} : http::AnswerOwner{share.user};
  return {who->GetName(), ::unicorv::server::authentication::user::IsAdminOrComponent(*who)};
}

std::string Server::UserOf(const http::ServerRequest& r) const {
  auto ctx = contexts_->Get(r);
  if (!ctx) return "";
  const auto& user = ctx->User();
  return user ? user->GetName() : "";
}

bool Server::IsAdminOrComponent(const http::ServerRequest& r) const {
  auto ctx = contexts_->Get(r);
  const auto* user = ctx ? ctx->User().get() : nullptr;
  return user != nullptr && ::unicorv::server::authentication::user::IsAdminOrComponent(*user);
}

std::string Server::RelayedFor(const http::ServerRequest& r) const {
  auto it = r.msg.find(::unicorv::server::util::proxy::kRelayedForHeader);
  if (it == r.msg.end()) return "";
  // Only a caller known by its verified client certificate's name: the
  // limits take it then only from the API server's names.
  std::string user = UserOf(r);
  const auto& names = r.conn.peer_cert_common_names;
  if (user.empty() || std::find(names.begin(), names.end(), user) == names.end()) return "";
  return std::string(it->value());
}

ws::RouteHandler Server::Limited(HeldRoute h) const {
  return [this, h = std::move(h)](http::ServerRequest& r, http::ResponseWriter& w, const Params& p) {
    auto slot = o_.Limits->OpenStream(UserOf(r), RelayedFor(r), IsAdminOrComponent(r));
    if (!slot.ok()) return WriteStreamingError(w, slot.status());
    h(r, w, p, std::make_shared<StreamLimits::StreamSlot>(std::move(*slot)));
  };
}

void Server::ServeHTTP(http::ServerRequest& r, http::ResponseWriter& w) const {
  httplog::RespLogger rl(r, w);
  rl.StacktraceWhen(httplog::StatusIsNot({200, 302, 301, 307, 400, 404, 101}));
  auto sent = std::make_shared<std::atomic<int>>(0);
  rl.WrapLater([sent](std::shared_ptr<http::LaterAnswer> later) -> std::shared_ptr<http::LaterAnswer> {
    return std::make_shared<http::StatusKeepingLater>(std::move(later), sent);
  });
  serve_(r, rl);
  // An answer made later (a runtime lookup's redirect, a log copied in
  // turns) has no status yet: its line is written when it ends, with the
  // status it went out with.
  if (const auto& later = rl.later()) {
    later->OnEnd([log = rl.LogLater(), sent] { log(sent->load()); });
  } else {
    rl.Log();
  }
}

void Server::InstallDefaultHandlers() {
  HostInterface* host = host_;
  std::vector<healthz::CheckerPtr> checks{
      healthz::PingHealthz(), healthz::NamedCheck("syncloop", [host](const http::ServerRequest&) {
        return SyncLoopHealthCheck(*host, std::chrono::system_clock::now());
      })};
  cont_.Handle("/healthz", healthz::RootHandler(checks));
  for (const auto& c : checks) cont_.Handle("/healthz/" + c->Name(), healthz::CheckHandler(c));

  auto pods = std::make_shared<ws::WebService>("/pods");
  pods->Add({.method = "GET",
             .path = "",
             .handler =
                 [host](http::ServerRequest&, http::ResponseWriter& w, const Params&) {
                   auto json = EncodePods(host->GetPods());
                   if (!json.ok()) return Plain(w, 500, json.status().message());
                   WriteJsonResponse(w, std::move(*json));
                 },
             .operation = "getPods",
             .produces = {"application/json"}});
  cont_.Add(pods);

  cont_.Add(stats::CreateHandlers("/stats/", host_, analyzer_));

  cont_.Handle("/metrics", [](http::ServerRequest&, http::ResponseWriter& w) {
    http::Response r{http::bh::status::ok, 11};
    r.set(http::bh::field::content_type, std::string(base::metrics::kTextContentType));
    r.body() = base::metrics::DefaultRegistry().TextExposition();
    (void)w.Send(std::move(r));
  });
  cont_.Handle("/metrics/cadvisor", ContainerMetricsHandler(host_));

  auto spec = std::make_shared<ws::WebService>("/spec/");
  spec->Add({.method = "GET",
             .path = "",
             .handler =
                 [host](http::ServerRequest&, http::ResponseWriter& w, const Params&) {
                   auto info = host->GetCachedMachineInfo();
                   if (!info.ok()) return Plain(w, 500, info.status().message());
                   auto json = reflect::ToJson(*info);
                   if (!json.ok()) return Plain(w, 500, json.status().message());
                   WriteJsonResponse(w, std::move(*json));
                 },
             .operation = "getSpec",
             .produces = {"application/json"}});
  cont_.Add(spec);
}

void Server::InstallDebuggingHandlers() {
  base::LogInfo("Adding debug handlers to corvlet server.");
  HostInterface* host = host_;
  const DirectStreaming* direct = &o_.Direct;
  const std::string exec_paths[] = {"/{podNamespace}/{podID}/{containerName}",
                                    "/{podNamespace}/{podID}/{uid}/{containerName}"};

  // A command runs until it ends or the runtime's request time-out ends it:
  // it runs in a turn of its caller's on the command pool and is answered
  // from there, holding no handler, and its stream place bounds how many a
  // caller has running or waiting.
  auto run = std::make_shared<ws::WebService>("/run");
  auto get_run = [this, host](http::ServerRequest& r, http::ResponseWriter& w, const Params& p,
                              std::shared_ptr<void> hold) {
    auto pod = host->GetPodByName(Param(p, "podNamespace"), Param(p, "podID"));
    if (!pod) return Plain(w, 404, "pod does not exist");
    auto values = QueryAll(r, "cmd");
    const std::string line = values.empty() ? "" : values.front();  // the pieces point into it
    std::vector<std::string> cmd;
    for (auto part : base::strings::Split(line, ' ')) cmd.emplace_back(part);
    StreamAnswer ask = [host, full = FullName(pod->ObjectMeta.Name, pod->ObjectMeta.Namespace), uid = Param(p, "uid"),
                        container = Param(p, "containerName"), cmd]() -> std::optional<http::Response> {
      auto out = host->RunInContainer(full, uid, container, cmd);
      if (!out.ok()) return PlainText(500, out.status().message());
      return JsonResponse(std::move(*out));
    };
    if (AnswerInTurn(r, w, std::move(hold), ask, CommandTurn(o_))) return;
    if (auto st = w.Send(std::move(*ask())); !st.ok()) base::LogError("Error writing response: {}", st.message());
  };
  for (const auto& path : exec_paths) {
    run->Add({.method = "POST", .path = path, .handler = Limited(get_run), .operation = "getRun"});
  }
  cont_.Add(run);

  // Exec and attach: the runtime's URL (302), its error, or the stream here.
  StreamLimits* limits = o_.Limits.get();
  auto stream_route = [this, host, direct, limits](bool exec) {
    return [this, host, direct, limits, exec](http::ServerRequest& r, http::ResponseWriter& w, const Params& p,
                                              std::shared_ptr<void> hold) {
      std::vector<std::string> cmd = exec ? QueryAll(r, "command") : std::vector<std::string>{};
      auto opts = NewStreamOptions(r);
      if (!opts.ok()) {
        machinery::util::runtime::HandleError(opts.status());
        return Plain(w, 400, opts.status().message());
      }
      auto pod = host->GetPodByName(Param(p, "podNamespace"), Param(p, "podID"));
      if (!pod) return Plain(w, 404, "pod does not exist");
      std::string full = FullName(pod->ObjectMeta.Name, pod->ObjectMeta.Namespace);
      std::string uid = Param(p, "uid"), container = Param(p, "containerName");
      auto place = limits->ReserveURL(UserOf(r), RelayedFor(r), IsAdminOrComponent(r));
      if (!place.ok()) return WriteStreamingError(w, place.status());
      auto kept = std::make_shared<StreamLimits::UrlReservation>(std::move(*place));
      StreamAnswer ask = [host, exec, full, uid, container, cmd, opts = *opts, kept,
                          query = r.raw_query]() -> std::optional<http::Response> {
        StreamURL url =
            exec ? host->GetExec(full, uid, container, cmd, opts) : host->GetAttach(full, uid, container, opts);
        if (!url.ok()) return StreamingError(url.status());
        if (!*url) return std::nullopt;
        kept->Issue(**url);
        return Redirect(WithQuery(**url, query));
      };
      // A runtime that streams here is handed the request and its
      // connection, and the place, which its session keeps.
      const auto& serve = exec ? direct->Exec : direct->Attach;
      if (!serve && AnswerInTurn(r, w, std::move(hold), ask, LookupTurn(o_))) return;
      auto answer = ask();
      if (answer) return (void)w.Send(std::move(*answer));
      if (!serve) return Plain(w, 500, "streaming methods not supported by runtime");
      serve(r, w, full, uid, container, cmd, *opts, std::move(hold));
    };
  };
  for (bool exec : {true, false}) {
    auto s = std::make_shared<ws::WebService>(exec ? "/exec" : "/attach");
    for (const auto& path : exec_paths) {
      for (const char* m : {"GET", "POST"}) {
        s->Add({.method = m,
                .path = path,
                .handler = Limited(stream_route(exec)),
                .operation = exec ? "getExec" : "getAttach"});
      }
    }
    cont_.Add(s);
  }

  auto pf = std::make_shared<ws::WebService>("/portForward");
  auto get_pf = [this, host, direct, limits](http::ServerRequest& r, http::ResponseWriter& w, const Params& p,
                                             std::shared_ptr<void> hold) {
    auto opts = NewPortForwardOptions(r);
    if (!opts.ok()) {
      machinery::util::runtime::HandleError(opts.status());
      return Plain(w, 400, opts.status().message());
    }
    auto pod = host->GetPodByName(Param(p, "podNamespace"), Param(p, "podID"));
    if (!pod) return Plain(w, 404, "pod does not exist");
    std::string uid = Param(p, "uid");
    if (!uid.empty() && uid != pod->ObjectMeta.UID) return Plain(w, 404, "pod not found");
    auto place = limits->ReserveURL(UserOf(r), RelayedFor(r), IsAdminOrComponent(r));
    if (!place.ok()) return WriteStreamingError(w, place.status());
    auto kept = std::make_shared<StreamLimits::UrlReservation>(std::move(*place));
    StreamAnswer ask = [host, name = pod->ObjectMeta.Name, ns = pod->ObjectMeta.Namespace, pod_uid = pod->ObjectMeta.UID,
                        opts = *opts, kept]() -> std::optional<http::Response> {
      StreamURL url = host->GetPortForward(name, ns, pod_uid, opts);
      if (!url.ok()) return StreamingError(url.status());
      if (!*url) return std::nullopt;
      kept->Issue(**url);
      return Redirect(**url);
    };
    if (!direct->PortForward && AnswerInTurn(r, w, std::move(hold), ask, LookupTurn(o_))) return;
    auto answer = ask();
    if (answer) return (void)w.Send(std::move(*answer));
    if (!direct->PortForward) return Plain(w, 500, "streaming methods not supported by runtime");
    direct->PortForward(r, w, FullName(pod->ObjectMeta.Name, pod->ObjectMeta.Namespace), uid, *opts,
                        std::move(hold));
  };
  for (const char* path : {"/{podNamespace}/{podID}", "/{podNamespace}/{podID}/{uid}"}) {
    for (const char* m : {"GET", "POST"}) {
      pf->Add({.method = m, .path = path, .handler = Limited(get_pf), .operation = "getPortForward"});
    }
  }
  cont_.Add(pf);

  auto logs = std::make_shared<ws::WebService>("/logs/");
  auto get_logs = [host](http::ServerRequest& r, http::ResponseWriter& w, const Params&) { host->ServeLogs(r, w); };
  logs->Add({.method = "GET", .path = "", .handler = get_logs, .operation = "getLogs"});
  logs->Add({.method = "GET",
             .path = "/{logpath:*}",
             .handler = get_logs,
             .operation = "getLogs",
             .params = {{.name = "logpath", .description = "path to the log", .data_type = "string",
                         .kind = ws::Param::Kind::kPath}}});
  cont_.Add(logs);

  auto container_logs = std::make_shared<ws::WebService>("/containerLogs");
  container_logs->Add({.method = "GET",
                       .path = "/{podNamespace}/{podID}/{containerName}",
                       .handler =
                           [this, host, limits](http::ServerRequest& r, http::ResponseWriter& w, const Params& p) {
                             // The slot goes with a detached answer until it ends.
                             auto slot = limits->OpenStream(UserOf(r), RelayedFor(r), IsAdminOrComponent(r));
                             if (!slot.ok()) return WriteStreamingError(w, slot.status());
                             ServeContainerLogs(*host, r, w, Param(p, "podNamespace"), Param(p, "podID"),
                                                Param(p, "containerName"),
                                                std::make_shared<StreamLimits::StreamSlot>(std::move(*slot)),
                                                {.after = o_.LookupDeadline, .clock = o_.LookupClock}, o_.Turns);
                           },
                       .operation = "getContainerLogs"});
  cont_.Add(container_logs);

  const pkg::util::configz::Registry* configz = o_.Configz;
  cont_.Handle("/configz", [configz](http::ServerRequest&, http::ResponseWriter& w) {
    if (!configz) return Plain(w, 404, "404 page not found\n");
    auto doc = configz->Write();
    if (!doc.ok()) return Plain(w, 500, doc.status().message());
    http::Response r{http::bh::status::ok, 11};
    r.body() = std::move(*doc);
    (void)w.Send(std::move(r));
  });

  auto pprof = std::make_shared<ws::WebService>("/debug/pprof/", "pprof endpoint");
  auto handlers = std::make_shared<base::profiler::Handlers>(base::profiler::MakeHandlers());
  pprof->Add({.method = "GET",
              .path = "/{subpath:*}",
              .handler =
                  [handlers](http::ServerRequest& r, http::ResponseWriter& w, const Params& p) {
                    std::string sub = Param(p, "subpath");
                    if (sub == "profile") return handlers->profile(r, w);
                    if (sub == "symbol") return handlers->symbol(r, w);
                    if (sub == "cmdline") return Cmdline(r, w);
                    if (sub == "trace") return handlers->trace(r, w);
                    handlers->index(r, w);
                  }});
  cont_.Add(pprof);

  auto running = std::make_shared<ws::WebService>("/runningpods/");
  running->Add({.method = "GET",
                .path = "",
                .handler =
                    [host](http::ServerRequest&, http::ResponseWriter& w, const Params&) {
                      auto pods = host->GetRunningPods();
                      if (!pods.ok()) return Plain(w, 500, pods.status().message());
                      auto json = EncodePods(*pods);
                      if (!json.ok()) return Plain(w, 500, json.status().message());
                      WriteJsonResponse(w, std::move(*json));
                    },
                .operation = "getRunningPods",
                .produces = {"application/json"}});
  cont_.Add(running);

  if (o_.RuntimeStreaming) {
    // A one-use URL in use no longer counts as handed out; its stream does.
    cont_.Handle("/cri/", [this, limits, runtime = o_.RuntimeStreaming](http::ServerRequest& r, http::ResponseWriter& w) {
      limits->Redeem(r.path);
      auto slot = limits->OpenStream(UserOf(r), RelayedFor(r), IsAdminOrComponent(r));
      if (!slot.ok()) return WriteStreamingError(w, slot.status());
      runtime(r, w, std::make_shared<StreamLimits::StreamSlot>(std::move(*slot)));
    });
  }
}

}  // namespace unicorv::pkg::corvlet::server
