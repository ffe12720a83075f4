#include "server/audit/filters/audit.h"

#include <deque>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/http/answer_later.h"
#include "base/http/detach.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/quote.h"
#include "base/worker_pool.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/util/runtime/runtime.h"
#include "server/audit/format.h"
#include "server/audit/metrics.h"
#include "server/audit/request.h"
#include "server/endpoints/filters/authorization.h"
#include "server/endpoints/handlers/responsewriters/errors.h"

namespace unicorv::server::audit::filters {

namespace auditinternal = apis::audit;
namespace metav1 = machinery::apis::meta::v1;
namespace request = endpoints::request;
namespace responsewriters = endpoints::handlers::responsewriters;
using base::strings::Quote;
using machinery::util::errors::Error;

namespace {

void ProcessEvent(Sink& sink, const auditinternal::Event& ev) {
  ObserveEvent();
  const auditinternal::Event* one[] = {&ev};
  sink.ProcessEvents(one);
}

// Where the sink calls of an answer sent later or of a stream's end run:
// those come wherever the answer goes, often a connection's event loop,
// and a sink may wait on a peer (a webhook in blocking mode) while every
// connection of that loop would wait with it. Past its threads the calls
// queue; past the queue they are dropped, as a full batch queue drops.
base::WorkerPool& LatePool() {
  static base::ProcessPool pool({.name = "audit-late", .max_threads = 8, .max_queue = 1 << 16});
  return pool.Get();
}

// One request's late sink calls, one after another on the pool in the
// order they were made: its ResponseStarted before its ResponseComplete.
class Late final : public std::enable_shared_from_this<Late> {
 public:
  void Run(std::function<void()> f) {
    {
      base::MutexLock l(mu_);
      todo_.push_back(std::move(f));
      if (running_) return;
      running_ = true;
    }
    // Holding: the caller may be a loop inside a writer's lock.
    if (LatePool().TrySubmitHolding([self = shared_from_this()] { self->Drain(); })) return;
    size_t dropped;
    {
      base::MutexLock l(mu_);
      dropped = todo_.size();
      todo_.clear();
      running_ = false;
    }
    base::LogError("audit: {} late events of a request dropped: the queue is full", dropped);
  }

 private:
  void Drain() {
    // A sink waits on its peers, never on this pool: a wait starts no
    // thread past the budget, the other requests' calls queue.
    base::WorkerPool::WaitsOnOthers others;
    for (;;) {
      std::function<void()> f;
      {
        base::MutexLock l(mu_);
        if (todo_.empty()) {
          running_ = false;
          return;
        }
        f = std::move(todo_.front());
        todo_.pop_front();
      }
      try {
        f();
      } catch (...) {
        machinery::util::runtime::ReportPanic();
      }
    }
  }

  base::Mutex mu_;
  std::deque<std::function<void()>> todo_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
};

// The status capture of one request, run once: the first answer started
// fixes the code; for a long-running request that is also when
// ResponseStarted goes out. Shared with an answer made later, which
// outlives the request's writer; its capture goes on `late`.
class Capture {
 public:
  Capture(std::shared_ptr<auditinternal::Event> ev, SinkPtr long_running)
      : ev_(std::move(ev)), long_running_(std::move(long_running)) {}
  void Code(int code, Late* late = nullptr) {
    std::call_once(once_, [&] {
      auto record = [ev = ev_, sink = long_running_, code] {
        if (!ev->ResponseStatus) ev->ResponseStatus.emplace();
        ev->ResponseStatus->Code = code;
        ev->Stage = std::string(auditinternal::kStageResponseStarted);
        if (sink) ProcessEvent(*sink, *ev);
      };
      if (late) return late->Run(std::move(record));
      record();
    });
  }

 private:
  const std::shared_ptr<auditinternal::Event> ev_;
  const SinkPtr long_running_;
  std::once_flag once_;
};

class AuditResponseWriter final : public base::http::ResponseWriter, public base::http::DetachForwarder {
 public:
  base::http::Detachable* AsDetachable() override { return this; }
  AuditResponseWriter(base::http::ResponseWriter& w, std::shared_ptr<Capture> capture)
      : DetachForwarder(w), w_(w), capture_(std::move(capture)) {}

  // The code of an answer made later is recorded as it is sent.
  std::shared_ptr<base::http::LaterAnswer> AnswerLater() override {
    auto inner = DetachForwarder::AnswerLater();
    if (!inner) return nullptr;
    class Recorded final : public base::http::LaterForwarder {
     public:
      Recorded(std::shared_ptr<base::http::LaterAnswer> inner, std::shared_ptr<Capture> capture,
               std::shared_ptr<Late> late)
          : LaterForwarder(std::move(inner)), capture_(std::move(capture)), late_(std::move(late)) {}
      base::Status Send(base::http::Response res) override {
        capture_->Code(res.result_int(), late_.get());
        return inner_->Send(std::move(res));
      }
      base::Result<std::shared_ptr<base::http::DetachedStream>> StartStream(int status,
                                                                            base::http::bh::fields headers) override {
        capture_->Code(status, late_.get());
        return inner_->StartStream(status, std::move(headers));
      }
      // An upgrade made later answers 101 on the connection it takes over.
      void Hijack(std::function<void(base::Result<std::unique_ptr<base::http::HijackedConn>>)> done) override {
        inner_->Hijack([capture = capture_, late = late_, done = std::move(done)](
                           base::Result<std::unique_ptr<base::http::HijackedConn>> conn) {
          if (conn.ok()) capture->Code(101, late.get());
          done(std::move(conn));
        });
      }

     private:
      const std::shared_ptr<Capture> capture_;
      const std::shared_ptr<Late> late_;
    };
    return std::make_shared<Recorded>(std::move(inner), capture_, late());
  }

  // The sink calls' line once the handler let go of the answer.
  const std::shared_ptr<Late>& late() {
    if (!late_) late_ = std::make_shared<Late>();
    return late_;
  }

  base::Status Send(base::http::Response res) override {
    capture_->Code(res.result_int());
    return w_.Send(std::move(res));
  }
  base::Status StartStream(int status, base::http::bh::fields headers) override {
    capture_->Code(status);
    return w_.StartStream(status, std::move(headers));
  }
  base::Status WriteChunk(std::string_view data) override {
    capture_->Code(200);
    return w_.WriteChunk(data);
  }
  bool Started() const override { return w_.Started(); }
  // An upgrade (exec, attach, port forwarding, a proxied upgrade) answers
  // 101 on the connection it takes over; a writer that cannot hand its
  // connection over (an HTTP/2 stream) records nothing.
  base::Result<std::unique_ptr<base::http::HijackedConn>> Hijack() override {
    auto conn = w_.Hijack();
    if (conn.ok()) capture_->Code(101);
    return conn;
  }

 private:
  base::http::ResponseWriter& w_;
  const std::shared_ptr<Capture> capture_;
  std::shared_ptr<Late> late_;
};

std::string Now(base::clock::Clock& clock) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  return FormatRFC3339Nano(metav1::Time::Unix(ns / 1000000000, ns % 1000000000, metav1::Zone::kLocal));
}

class LegacyResponseWriter final : public base::http::ResponseWriter, public base::http::DetachForwarder {
 public:
  base::http::Detachable* AsDetachable() override { return this; }
  LegacyResponseWriter(base::http::ResponseWriter& w, std::shared_ptr<Writer> out, std::string id,
                       base::clock::Clock& clock)
      : DetachForwarder(w), w_(w), out_(*out), shared_out_(std::move(out)), id_(std::move(id)), clock_(clock) {}

  base::Status Send(base::http::Response res) override {
    PrintResponse(res.result_int());
    return w_.Send(std::move(res));
  }
  // The line of an answer made later is made as it is sent and written on
  // the late calls' pool: the sender may be a connection's loop, which the
  // file's write (a rotation's renames too) would hold from its other
  // connections.
  std::shared_ptr<base::http::LaterAnswer> AnswerLater() override {
    auto inner = DetachForwarder::AnswerLater();
    if (!inner) return nullptr;
    class Printed final : public base::http::LaterForwarder {
     public:
      Printed(std::shared_ptr<base::http::LaterAnswer> inner, std::function<void(int)> print)
          : LaterForwarder(std::move(inner)), print_(std::move(print)) {}
      base::Status Send(base::http::Response res) override {
        print_(res.result_int());
        return inner_->Send(std::move(res));
      }
      base::Result<std::shared_ptr<base::http::DetachedStream>> StartStream(int status,
                                                                            base::http::bh::fields headers) override {
        print_(status);
        return inner_->StartStream(status, std::move(headers));
      }
      void Hijack(std::function<void(base::Result<std::unique_ptr<base::http::HijackedConn>>)> done) override {
        inner_->Hijack([print = print_, done = std::move(done)](
                           base::Result<std::unique_ptr<base::http::HijackedConn>> conn) {
          if (conn.ok()) print(101);
          done(std::move(conn));
        });
      }

     private:
      const std::function<void(int)> print_;
    };
    return std::make_shared<Printed>(std::move(inner), [out = shared_out_, id = id_, &clock = clock_,
                                                        late = std::make_shared<Late>()](int code) {
      late->Run([out, line = ResponseLine(id, clock, code)] { WriteLine(*out, line); });
    });
  }
  base::Status StartStream(int status, base::http::bh::fields headers) override {
    PrintResponse(status);
    return w_.StartStream(status, std::move(headers));
  }
  base::Status WriteChunk(std::string_view data) override { return w_.WriteChunk(data); }
  bool Started() const override { return w_.Started(); }
  base::Result<std::unique_ptr<base::http::HijackedConn>> Hijack() override {
    auto conn = w_.Hijack();
    if (conn.ok()) PrintResponse(101);
    return conn;
  }

 private:
  void PrintResponse(int code) { WriteLine(out_, ResponseLine(id_, clock_, code)); }
  static std::string ResponseLine(const std::string& id, base::clock::Clock& clock, int code) {
    return fmt::format("{} AUDIT: id={} response=\"{}\"\n", Now(clock), Quote(id), code);
  }
  static void WriteLine(Writer& out, const std::string& line) {
    if (auto st = out.Write(line); !st.ok()) {
      base::LogError("Unable to write audit log: {}, the error is: {}", line, st.message());
    }
  }

  base::http::ResponseWriter& w_;
  Writer& out_;
  const std::shared_ptr<Writer> shared_out_;
  const std::string id_;
  base::clock::Clock& clock_;
};

// The request's context and authorization attributes; without them the
// request is answered 500 here and nullopt returned.
std::optional<authorization::authorizer::AttributesRecord> Attributes(request::RequestContextMapper& mapper,
                                                                      const base::http::ServerRequest& req,
                                                                      base::http::ResponseWriter& w,
                                                                      std::optional<request::Context>& ctx,
                                                                      bool advanced) {
  ctx = mapper.Get(req);
  if (!ctx) {
    responsewriters::InternalError(w, req, Error(base::Internal("no context found for request")));
    return std::nullopt;
  }
  auto attrs = endpoints::filters::GetAuthorizerAttributes(*ctx);
  if (attrs.ok()) return std::move(*attrs);
  if (!advanced) {
    responsewriters::InternalError(w, req, Error(attrs.status()));
    return std::nullopt;
  }
  machinery::util::runtime::HandleError(
      base::Internal(fmt::format("failed to GetAuthorizerAttributes: {}", attrs.status().message())));
  responsewriters::InternalError(w, req, Error(base::Internal("failed to parse request")));
  return std::nullopt;
}

}  // namespace

base::http::Handler WithAudit(base::http::Handler next, std::shared_ptr<request::RequestContextMapper> mapper,
                              SinkPtr sink, policy::CheckerPtr checker, LongRunningCheck long_running,
                              base::clock::Clock* clock) {
  // The counters are served from the start, audited or not.
  RegisterMetrics();
  if (!sink || !checker) return next;
  return [next = std::move(next), mapper = std::move(mapper), sink = std::move(sink), checker = std::move(checker),
          long_running = std::move(long_running),
          clock](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
    std::optional<request::Context> ctx;
    auto attrs = Attributes(*mapper, req, w, ctx, /*advanced=*/true);
    if (!attrs) return;
    const auditinternal::Level level = checker->Level(*attrs);
    ObservePolicyLevel(level);
    if (level == auditinternal::kLevelNone) {
      next(req, w);
      return;
    }

    std::shared_ptr<auditinternal::Event> ev = NewEventFromRequest(req, level, *attrs, clock);
    if (auto st = mapper->Update(req, request::WithAuditEvent(*ctx, ev)); !st.ok()) {
      machinery::util::runtime::HandleError(
          base::Internal(fmt::format("failed to attach audit event to the context: {}", st.message())));
      responsewriters::InternalError(w, req, Error(base::Internal("failed to update context")));
      return;
    }

    ev->Stage = std::string(auditinternal::kStageRequestReceived);
    ProcessEvent(*sink, *ev);

    SinkPtr long_running_sink;
    if (long_running && ctx->Info() && long_running(req, *ctx->Info())) long_running_sink = sink;

    AuditResponseWriter aw(w, std::make_shared<Capture>(ev, long_running_sink));
    try {
      next(req, aw);
    } catch (...) {
      ev->Stage = std::string(auditinternal::kStagePanic);
      metav1::Status st;
      st.Status_ = "Failure";
      st.Reason = "InternalError";
      st.Code = 500;
      st.Message = fmt::format("APIServer panic'd: {}",
                               machinery::util::runtime::Panic(std::current_exception()).Text());
      ev->ResponseStatus = std::move(st);
      ProcessEvent(*sink, *ev);
      throw;  // the panic recovery further out answers the request
    }

    auto complete = [ev, sink, long_running_sink] {
      auto closed_early = [] {
        metav1::Status st;
        st.Status_ = "Success";
        st.Code = 200;
        st.Message = "Connection closed early";
        return st;
      };
      if (!ev->ResponseStatus && long_running_sink) {
        ev->ResponseStatus = closed_early();
        ev->Stage = std::string(auditinternal::kStageResponseStarted);
        ProcessEvent(*long_running_sink, *ev);
      }
      ev->Stage = std::string(auditinternal::kStageResponseComplete);
      if (!ev->ResponseStatus) ev->ResponseStatus = closed_early();
      ProcessEvent(*sink, *ev);
    };
    // A detached answer (a watch) completes when its stream ends, one made
    // later once it went; either may end on a loop.
    if (aw.later() || aw.detached()) {
      auto on_end = [late = aw.late(), complete = std::move(complete)]() mutable { late->Run(std::move(complete)); };
      if (const auto& l = aw.later()) return l->OnEnd(std::move(on_end));
      return aw.detached()->OnEnd(std::move(on_end));
    }
    complete();
  };
}

base::http::Handler WithLegacyAudit(base::http::Handler next, std::shared_ptr<request::RequestContextMapper> mapper,
                                    std::shared_ptr<Writer> out, base::clock::Clock* clock) {
  RegisterMetrics();
  if (!out) return next;
  if (!clock) clock = &base::clock::RealClock::Get();
  return [next = std::move(next), mapper = std::move(mapper), out = std::move(out),
          clock](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
    std::optional<request::Context> ctx;
    auto attrs = Attributes(*mapper, req, w, ctx, /*advanced=*/false);
    if (!attrs) return;
    std::string user = "<none>", groups = "<none>";
    if (const auto& u = attrs->GetUser()) {
      user = u->GetName();
      if (!u->GetGroups().empty()) groups = AuditStringSlice(u->GetGroups());
    }
    const auto as_users = HeaderValues(req.msg, "Impersonate-User");
    const std::string as = as_users.empty() || as_users.front().empty() ? "<self>" : as_users.front();
    const auto as_groups = HeaderValues(req.msg, "Impersonate-Group");
    const std::string asgroups = as_groups.empty() ? "<lookup>" : AuditStringSlice(as_groups);
    const std::string ns = attrs->GetNamespace().empty() ? "<none>" : attrs->GetNamespace();
    const std::string id = NewRandomUUID();
    const auto ips = SourceIPs(req);
    const std::string line = fmt::format(
        "{} AUDIT: id={} ip={} method={} user={} groups={} as={} asgroups={} namespace={} uri={}\n", Now(*clock),
        Quote(id), Quote(ips.empty() ? "<nil>" : ips.front()), Quote(std::string(req.msg.method_string())),
        Quote(user), Quote(groups), Quote(as), Quote(asgroups), Quote(ns), Quote(RequestURI(req)));
    if (auto st = out->Write(line); !st.ok()) {
      base::LogError("Unable to write audit log: {}, the error is: {}", line, st.message());
    }
    LegacyResponseWriter lw(w, out, id, *clock);
    next(req, lw);
  };
}

}  // namespace unicorv::server::audit::filters
