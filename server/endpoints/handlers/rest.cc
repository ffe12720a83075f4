#include "server/endpoints/handlers/rest.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <tuple>
#include <string_view>

#include "base/log.h"
#include "base/mutex.h"
#include "base/waiting_executor.h"
#include "base/worker_pool.h"
#include "base/strings/quote.h"
#include "base/strings/url.h"
#include "machinery/api/errors/errors.h"
#include "machinery/api/meta/accessor.h"
#include "machinery/apis/meta/v1/time.h"
#include "machinery/reflect/type.h"
#include "server/endpoints/request/thread_watch.h"
#include "server/endpoints/handlers/responsewriters/writers.h"

namespace unicorv::server::endpoints::handlers {

namespace apierrors = machinery::api::errors;
namespace meta = machinery::api::meta;
using base::strings::Quote;

const Error& ErrEmptyName() {
  static const Error& e = *new Error(apierrors::ToError(apierrors::NewBadRequest("name must be provided")));
  return e;
}

Error ErrMissingRequestInfo() { return Error(base::Internal("missing requestInfo")); }

Error BadRequest(std::string_view message) { return apierrors::ToError(apierrors::NewBadRequest(message)); }
Error BadRequest(const Error& err) { return BadRequest(err.Text()); }

Error RequestEntityTooLarge(std::string_view message) {
  return apierrors::ToError(apierrors::NewRequestEntityTooLarge(message));
}

// ---- naming

namespace {
std::shared_ptr<const request::RequestInfo> InfoOf(const ContextFunc& f, const base::http::ServerRequest& req) {
  if (!f) return nullptr;
  return f(req).Info();
}
}  // namespace

std::pair<std::string, Error> ContextBasedNaming::Namespace(const base::http::ServerRequest& req) const {
  auto info = InfoOf(GetContext, req);
  if (!info) return {"", ErrMissingRequestInfo()};
  return {info->Namespace, Error()};
}

std::pair<std::pair<std::string, std::string>, Error> ContextBasedNaming::Name(
    const base::http::ServerRequest& req) const {
  auto info = InfoOf(GetContext, req);
  if (!info) return {{}, ErrMissingRequestInfo()};
  if (info->Name.empty()) return {{info->Namespace, ""}, ErrEmptyName()};
  return {{info->Namespace, info->Name}, Error()};
}

std::pair<std::pair<std::string, std::string>, Error> ContextBasedNaming::ObjectName(runtime::Object& obj) const {
  const auto& a = meta::NewAccessor();
  auto name = a.Name(obj);
  if (!name.ok()) return {{}, Error(name.status())};
  if (name->empty()) return {{}, ErrEmptyName()};
  auto ns = a.Namespace(obj);
  if (!ns.ok()) return {{}, Error(ns.status())};
  return {{*ns, *name}, Error()};
}

namespace {

std::string LinkOf(const ContextBasedNaming& n, const request::RequestInfo& info, std::string_view ns,
                   std::string_view name) {
  using base::strings::AppendQueryEscaped;
  // Made in one buffer: every answered object gets its link.
  std::string link;
  link.reserve(n.SelfLinkPathPrefix.size() + ns.size() + info.Resource.size() + name.size() +
               n.SelfLinkPathSuffix.size() + 2);
  link += n.SelfLinkPathPrefix;
  if (!n.ClusterScoped) {
    AppendQueryEscaped(link, ns);
    link += '/';
    AppendQueryEscaped(link, info.Resource);
    link += '/';
  }
  AppendQueryEscaped(link, name);
  link += n.SelfLinkPathSuffix;
  return link;
}

}  // namespace

base::Result<std::string> ContextBasedNaming::GenerateLink(const request::RequestInfo& info,
                                                           runtime::Object& obj) const {
  auto [nn, err] = ObjectName(obj);
  auto [ns, name] = nn;
  if (err) {
    if (!(err.SameAs(ErrEmptyName()) && !info.Name.empty())) return err.ToStatus();
    name = info.Name;
  }
  if (ns.empty() && !info.Namespace.empty()) ns = info.Namespace;
  return LinkOf(*this, info, ns, name);
}

std::string ContextBasedNaming::GenerateListLink(const base::http::ServerRequest& req) const {
  auto target = req.msg.target();
  std::string_view t(target.data(), target.size());
  t = t.substr(0, t.find('?'));
  // An absolute-form target ("http://host/path") names more than the path.
  if (!t.empty() && t.front() == '/') return std::string(t);
  return base::strings::PathEscape(req.path);
}

Error ContextBasedNaming::SetSelfLink(runtime::Object& obj, const std::string& link) const {
  auto view = meta::ListAccessor(obj);
  if (!view.ok()) return Error(view.status());
  view->SetSelfLink(link);
  return Error();
}

// ---- scope

void RequestScope::Err(const Error& err, base::http::ResponseWriter& w, const base::http::ServerRequest& req) const {
  request::Context ctx = GetContext ? GetContext(req) : request::Context();
  responsewriters::ErrorNegotiated(&ctx, err, *Serializer, KindGroupVersion(), w, req, this);
}

bool RequestScope::AllowsConversion(const GroupVersionKind& gvk) const {
  if (gvk.Group != "meta.cvz.internal" || gvk.Version != "v1alpha1") return false;
  if (gvk.Kind == "Table") return TableConvertor != nullptr;
  return gvk.Kind == "PartialObjectMetadata" || gvk.Kind == "PartialObjectMetadataList";
}

bool RequestScope::AllowsServerVersion(std::string_view version) const { return version == MetaGroupVersion.Version; }
bool RequestScope::AllowsStreamSchema(std::string_view schema) const { return schema == "watch"; }

// ---- finishing

namespace {
// What a request's storage work comes to: the request's own end, the
// write's time-out, the work's error or a failure status.
ObjectResult Finished(const request::Context& ctx, const request::Context& bounded, ObjectResult r);
}  // namespace

ObjectResult FinishRequest(base::clock::Duration timeout, ResultFunc work, base::clock::Clock& clock,
                           const request::Context& ctx) {
  // The write's own time-out, when it comes before the request's deadline:
  // its context ends then, so the store stops waiting for it.
  // On the real clock the thread's watch for writes keeps the deadline:
  // no timer of its own each write.
  request::Context bounded = ctx;
  request::CancelFunc cancel;
  request::ThreadWatch* watch = nullptr;
  if (auto due = ctx.Deadline(); !due || clock.SteadyNow() + timeout < *due) {
    if (&clock == &base::clock::RealClock::Get()) {
      watch = request::ThreadWatch::Mine(request::ThreadWatch::Use::kWrite);
    }
    if (watch != nullptr) {
      const auto at = clock.SteadyNow() + timeout;
      std::tie(bounded, cancel) = request::WithWatchedDeadline(ctx, at, &clock);
      watch->Begin(cancel, at);
    } else {
      std::tie(bounded, cancel) = request::WithTimeout(ctx, timeout, &clock);
    }
  }
  struct Cancel {
    request::ThreadWatch* watch;
    const request::CancelFunc& f;
    ~Cancel() {
      if (watch != nullptr) watch->End();
      f();  // frees its timer
    }
  } release{watch, cancel};
  ObjectResult r;
  {
    // The work waits for the store, and may make a request of this server
    // (admission, a lookup): while every handler waits so and requests
    // queue, the pool starts one more thread, so a slow store does not stop
    // the server.
    base::WorkerPool::Blocking waiting;
    r = work(bounded);
  }
  return Finished(ctx, bounded, std::move(r));
}

void FinishRequestLater(base::clock::Duration timeout, AsyncResultFunc start, base::clock::Clock& clock,
                        const request::Context& ctx, std::function<void(ObjectResult)> done,
                        base::http::LaterAnswer* later) {
  // The thread goes on to other requests: the write's own time-out goes on
  // the timer of the answer's deadline, or has a timer of its own.
  request::Context bounded = ctx;
  request::CancelFunc cancel;
  if (auto due = ctx.Deadline(); !due || clock.SteadyNow() + timeout < *due) {
    const auto at = clock.SteadyNow() + timeout;
    auto watched = request::WithWatchedDeadline(ctx, at, &clock);
    if (later != nullptr && later->ExpireWith(clock, at, [expire = watched.second] { expire.Expire(); })) {
      std::tie(bounded, cancel) = std::move(watched);
    } else {
      std::tie(bounded, cancel) = request::WithTimeout(ctx, timeout, &clock);
    }
  }
  base::WorkerPool::Blocking waiting;
  start(bounded, [ctx, bounded, cancel, done = std::move(done)](ObjectResult r) {
    ObjectResult f = Finished(ctx, bounded, std::move(r));
    cancel();  // frees its timer
    done(std::move(f));
  });
}

base::http::ServerRequest HeadOf(const base::http::ServerRequest& r) {
  base::http::ServerRequest head;
  head.msg.base() = r.msg.base();
  head.conn = r.conn;
  head.path = r.path;
  head.raw_query = r.raw_query;
  return head;
}

RequestScope ScopeWithContext(const RequestScope& scope, request::Context ctx) {
  RequestScope s = scope;
  s.GetContext = [ctx = std::move(ctx)](const base::http::ServerRequest&) { return ctx; };
  return s;
}

namespace {
// What the rest of a write answered later reads once its handler returned:
// the request's head, its context, and the scope, whose contexts are that
// one.
struct LaterWrite {
  LaterWrite(std::shared_ptr<base::http::LaterAnswer> l, const RequestScope& s, const base::http::ServerRequest& r,
             request::Context c, std::string trace_name)
      : later(std::move(l)),
        scope(ScopeWithContext(s, c)),
        req(HeadOf(r)),
        ctx(std::move(c)),
        trace(trace_name, scope, !trace_name.empty()) {}
  std::shared_ptr<base::http::LaterAnswer> later;
  RequestScope scope;
  base::http::ServerRequest req;
  request::Context ctx;
  RequestTrace trace;
};
}  // namespace

void RunWrite(base::http::ResponseWriter& w, const base::http::ServerRequest& req, const RequestScope& scope,
              const request::Context& ctx, base::clock::Duration timeout, RequestTrace& trace, std::string trace_name,
              WriteWork work, WriteAnswer answer, WriteAdmission admission) {
  if (auto later = base::http::AnswerLater(w)) {
    auto p = std::make_shared<LaterWrite>(later, scope, req, ctx, std::move(trace_name));
    auto write = [timeout, work = std::move(work), answer = std::move(answer), later, p] {
      FinishRequestLater(
          timeout,
          [work, later, p](const request::Context& bounded, std::function<void(ObjectResult)> done) {
            work(bounded, p->scope, later, std::move(done));
          },
          p->scope.clock(), p->ctx,
          [p, answer](ObjectResult r) {
            LaterWriter lw(p->later);
            if (r.second) return p->scope.Err(r.second, lw, p->req);
            answer(p->ctx, p->scope, p->req, lw, p->trace, r.first);
          },
          later.get());
    };
    if (!admission) return write();
    admission(p->ctx, later, [p, write = std::move(write)](Error err) {
      if (!err) return write();
      LaterWriter lw(p->later);
      p->scope.Err(err, lw, p->req);
    });
    return;
  }
  if (admission) {
    Error err = base::RunWaiting<Error>([&](auto here, auto done) { admission(ctx, here, std::move(done)); });
    if (err) return scope.Err(err, w, req);
  }
  auto [result, err] = FinishRequest(
      timeout,
      [&work, &scope](const request::Context& bounded) {
        // The work's steps run here.
        return base::RunWaiting<ObjectResult>(
            [&](auto here, auto done) { work(bounded, scope, here, std::move(done)); });
      },
      scope.clock(), ctx);
  if (err) return scope.Err(err, w, req);
  answer(ctx, scope, req, w, trace, result);
}

namespace {
ObjectResult Finished(const request::Context& ctx, const request::Context& bounded, ObjectResult r) {
  if (base::Status why = ctx.Err(); !why.ok()) return {nullptr, Error(why)};
  if (base::Is(bounded.Err(), request::kDeadlineExceeded)) {
    return {nullptr, apierrors::ToError(
                         apierrors::NewTimeoutError("request did not complete within allowed duration", 0))};
  }
  if (r.second) return {nullptr, r.second};
  if (r.first) {
    if (const auto* s = r.first->As<metav1::Status>(); s && s->Status_ != "Success") {
      return {nullptr, apierrors::FromObject(*r.first)};
    }
  }
  return r;
}
}  // namespace

base::clock::Duration ParseTimeout(std::string_view text) {
  constexpr base::clock::Duration kDefault = std::chrono::seconds(30);
  if (text.empty()) return kDefault;
  auto d = metav1::Duration::Parse(text);
  if (!d.ok()) {
    base::LogError("Failed to parse {}: {}", Quote(text), d.status().message());
    return kDefault;
  }
  // A time-out of zero or less would answer 504 at once while the write goes
  // on; it takes the default instead.
  if (d->nanos <= 0) return kDefault;
  // The write's deadline is the clock's now plus this: past half of what
  // the clock's durations hold, the sum would wrap around.
  constexpr auto kLongest = base::clock::Duration::max() / 2;
  const auto asked = std::chrono::duration_cast<base::clock::Duration>(std::chrono::nanoseconds(d->nanos));
  return std::min(asked, kLongest);
}

runtime::QueryValues QueryParams(const base::http::ServerRequest& req) {
  base::strings::QueryValues q;
  (void)base::strings::ParseQuery(req.raw_query, q);
  return q;
}

std::string QueryValue(const base::http::ServerRequest& req, std::string_view name) {
  runtime::QueryValues q = QueryParams(req);
  auto it = q.find(std::string(name));
  if (it == q.end() || it->second.empty()) return "";
  return it->second.front();
}

std::pair<std::string, Error> ReadBody(const base::http::ServerRequest& req, size_t max_bytes) {
  const std::string& body = req.msg.body();
  if (body.size() > max_bytes) {
    return {"", RequestEntityTooLarge(fmt::format("the request body is larger than the limit of {} bytes", max_bytes))};
  }
  return {body, Error()};
}

std::string SummarizeData(std::string_view data) {
  // The form and size only: a body may hold secrets, and this text reaches
  // the client, logs and audit records.
  if (data.empty()) return "<empty>";
  return fmt::format("{} of {} bytes", data[0] == '{' ? "a JSON body" : "a body", data.size());
}

Error TransformDecodeError(const runtime::ObjectTyper& typer, const Error& err, const runtime::Object& into,
                           const GroupVersionKind* gvk, std::string_view body) {
  // A body that does not decode is the client's mistake even where the
  // target cannot name its kind yet (an unstructured object before decoding).
  auto kinds = typer.ObjectKinds(into);
  if (!kinds.ok()) {
    return BadRequest(fmt::format("the object provided is unrecognized: {} ({})", err.Text(), SummarizeData(body)));
  }
  std::string expected = kinds->kinds.empty() ? "" : kinds->kinds.front().Kind;
  if (gvk && !gvk->Kind.empty()) {
    return BadRequest(fmt::format("{} in version {} cannot be handled as a {}: {}", gvk->Kind, Quote(gvk->Version),
                                  expected, err.Text()));
  }
  return BadRequest(fmt::format("the object provided is unrecognized (must be of type {}): {} ({})", expected,
                                err.Text(), SummarizeData(body)));
}

Error SetSelfLink(runtime::Object& obj, const request::RequestInfo& info, const ScopeNamer& namer) {
  auto link = namer.GenerateLink(info, obj);
  if (!link.ok()) return Error();
  return namer.SetSelfLink(obj, *link);
}

namespace {

// The items' self links of a list whose items are records with object
// metadata, written in place: what GenerateLink and SetSelfLink do for each,
// without copying every item out of the list and back. nullopt: another
// namer or list shape, linked item by item.
namespace reflect = machinery::reflect;

std::optional<int> LinkItemsInPlace(runtime::Object& obj, const request::RequestInfo& info,
                                    const ScopeNamer& namer) {
  const auto* naming = dynamic_cast<const ContextBasedNaming*>(&namer);
  if (naming == nullptr) return std::nullopt;
  auto items = meta::GetItemsPtr(obj);
  if (!items.ok()) return std::nullopt;
  const reflect::TypeInfo* elem = items->type->elem;
  const reflect::TypeInfo* object_meta = reflect::TypeOf<metav1::ObjectMeta>();
  if (elem == nullptr || elem->kind != reflect::Kind::kRecord || elem == object_meta) return std::nullopt;
  size_t hint = 0;
  const reflect::JsonMember* m = elem->record->FindJson("metadata", &hint);
  if (m == nullptr || m->field->type() != object_meta) return std::nullopt;
  const size_t n = items->type->list.size(items->record);
  for (size_t i = 0; i < n; ++i) {
    auto* om = static_cast<metav1::ObjectMeta*>(m->Get(items->type->list.at(items->record, i)));
    // An item without a name takes the request's; with neither it keeps
    // its link, as GenerateLink's refusal leaves it.
    std::string_view name = om->Name.empty() ? std::string_view(info.Name) : std::string_view(om->Name);
    if (name.empty()) continue;
    std::string_view ns = om->Namespace.empty() ? std::string_view(info.Namespace) : std::string_view(om->Namespace);
    om->SelfLink = LinkOf(*naming, info, ns, name);
  }
  return static_cast<int>(n);
}

}  // namespace

std::pair<int, Error> SetListSelfLink(runtime::Object& obj, const request::Context& ctx,
                                      const base::http::ServerRequest& req, const ScopeNamer& namer) {
  if (!meta::IsListType(obj)) return {0, Error()};
  if (Error e = namer.SetSelfLink(obj, namer.GenerateListLink(req))) {
    UNICORV_V(4)("Unable to set self link on object: {}", e.Text());
  }
  if (!ctx.Info()) return {0, ErrMissingRequestInfo()};
  if (std::optional<int> n = LinkItemsInPlace(obj, *ctx.Info(), namer)) return {*n, Error()};
  auto items = meta::ExtractList(obj);
  if (!items.ok()) return {0, Error(items.status())};
  int count = 0;
  Error err;
  for (ObjectPtr& item : *items) {
    ++count;
    if (!item) continue;
    if ((err = SetSelfLink(*item, *ctx.Info(), namer))) break;
  }
  if (base::Status st = meta::SetList(obj, *items); !st.ok() && !err) err = Error(st);
  return {count, err};
}

std::pair<bool, Error> HasUID(const ObjectPtr& obj) {
  if (!obj || obj->empty()) return {false, Error()};
  auto m = meta::Accessor(*obj);
  if (!m.ok()) return {false, apierrors::ToError(apierrors::NewInternalError(Error(m.status())))};
  return {!(*m)->UID.empty(), Error()};
}

Error CheckName(runtime::Object& obj, const std::string& name, const std::string& ns, const ScopeNamer& namer) {
  auto [nn, err] = namer.ObjectName(obj);
  const auto& [obj_ns, obj_name] = nn;
  if (err) {
    return BadRequest(
        fmt::format("the name of the object ({} based on URL) was undeterminable: {}", name, err.Text()));
  }
  if (obj_name != name) {
    return BadRequest(
        fmt::format("the name of the object ({}) does not match the name on the URL ({})", obj_name, name));
  }
  if (!ns.empty() && !obj_ns.empty() && obj_ns != ns) {
    return BadRequest(fmt::format("the namespace of the object ({}) does not match the namespace on the request ({})",
                                  obj_ns, ns));
  }
  return Error();
}

}  // namespace unicorv::server::endpoints::handlers
