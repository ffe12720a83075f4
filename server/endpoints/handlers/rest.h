// What every resource handler shares: the route's RequestScope (how names,
// bodies, answers and options of the route are read and written), the
// namer that takes namespace and name from a request and builds self links,
// and the routines around a storage call: running it under a time-out,
// reading the time-out and the body, wording decode failures, self links,
// UID and name checks.
//
// Thread safety: a RequestScope and its namer are read-only once built and
// shared by every request of the route.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock/clock.h"
#include "base/http/answer_later.h"
#include "base/http/http.h"
#include "machinery/runtime/interfaces.h"
#include "machinery/runtime/parameter_codec.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "machinery/util/errors/errors.h"
#include "server/endpoints/handlers/negotiation/negotiate.h"
#include "server/endpoints/request/context.h"
#include "server/endpoints/request/requestinfo.h"
#include "server/registry/rest/rest.h"
#include "server/util/trace/trace.h"

namespace unicorv::server::endpoints::handlers {

namespace runtime = machinery::runtime;
namespace metav1 = machinery::apis::meta::v1;
using Error = machinery::util::errors::Error;
using runtime::GroupVersionKind;
using runtime::ObjectPtr;
using runtime::schema::GroupVersionResource;
using ObjectResult = std::pair<ObjectPtr, Error>;

// The request context of an HTTP request.
using ContextFunc = std::function<request::Context(const base::http::ServerRequest&)>;

// The one 400 "name must be provided" error; compared by identity.
const Error& ErrEmptyName();
// The plain error of a context without request information.
Error ErrMissingRequestInfo();

// Namespace and name of a request, and self links of its objects.
class ScopeNamer {
 public:
  virtual ~ScopeNamer() = default;
  virtual base::Result<std::string> GenerateLink(const request::RequestInfo& info, runtime::Object& obj) const = 0;
  virtual std::string GenerateListLink(const base::http::ServerRequest& req) const = 0;
  // (namespace, name); ErrEmptyName() when the request names no object.
  virtual std::pair<std::pair<std::string, std::string>, Error> Name(const base::http::ServerRequest& req) const = 0;
  virtual std::pair<std::string, Error> Namespace(const base::http::ServerRequest& req) const = 0;
  // (namespace, name) of an object; ErrEmptyName() for a nameless one.
  virtual std::pair<std::pair<std::string, std::string>, Error> ObjectName(runtime::Object& obj) const = 0;
  virtual Error SetSelfLink(runtime::Object& obj, const std::string& link) const = 0;
};

// Names from the request information of the request's context; links are
// prefix + [namespace "/" resource "/"] + name + suffix, each segment
// escaped as a query component.
struct ContextBasedNaming final : ScopeNamer {
  ContextFunc GetContext;
  bool ClusterScoped = false;
  std::string SelfLinkPathPrefix;
  std::string SelfLinkPathSuffix;

  base::Result<std::string> GenerateLink(const request::RequestInfo& info, runtime::Object& obj) const override;
  std::string GenerateListLink(const base::http::ServerRequest& req) const override;
  std::pair<std::pair<std::string, std::string>, Error> Name(const base::http::ServerRequest& req) const override;
  std::pair<std::string, Error> Namespace(const base::http::ServerRequest& req) const override;
  std::pair<std::pair<std::string, std::string>, Error> ObjectName(runtime::Object& obj) const override;
  Error SetSelfLink(runtime::Object& obj, const std::string& link) const override;
};

// The default cap of a request body; past it the answer is 413.
inline constexpr size_t kDefaultMaxRequestBodyBytes = 3 << 20;

// One per route, filled by the installer. Also the endpoint restrictions of
// content negotiation: the Table form only with a table convertor, the two
// metadata forms always, the server version of MetaGroupVersion, the stream
// "watch".
struct RequestScope final : negotiation::EndpointRestrictions {
  std::shared_ptr<const ScopeNamer> Namer;
  ContextFunc GetContext;
  std::shared_ptr<const runtime::serializer::NegotiatedSerializer> Serializer;
  const runtime::ParameterCodec* ParameterCodec = nullptr;
  const runtime::ObjectCreater* Creater = nullptr;
  const runtime::ObjectConvertor* Convertor = nullptr;
  const runtime::ObjectDefaulter* Defaulter = nullptr;
  const runtime::ObjectCopier* Copier = nullptr;
  const runtime::ObjectTyper* Typer = nullptr;
  const runtime::ObjectConvertor* UnsafeConvertor = nullptr;
  std::shared_ptr<const registry::rest::TableConvertor> TableConvertor;
  GroupVersionResource Resource;
  GroupVersionKind Kind;
  std::string Subresource;
  runtime::GroupVersion MetaGroupVersion{"meta.cvz.internal", "v1"};
  // Runs the time-outs of storage calls; null: the real clock.
  base::clock::Clock* Clock = nullptr;
  size_t MaxRequestBodyBytes = kDefaultMaxRequestBodyBytes;
  // Origins ("scheme://host[:port]") besides the request's own host whose
  // WebSocket upgrades (watches, streams) are taken; a missing Origin is
  // refused.
  std::vector<std::string> AllowedWebSocketOrigins;

  runtime::GroupVersion KindGroupVersion() const { return runtime::GroupVersion(Kind.Group, Kind.Version); }
  base::clock::Clock& clock() const { return Clock ? *Clock : base::clock::RealClock::Get(); }
  // Answers a failed request: the error as a Status in its own code.
  void Err(const Error& err, base::http::ResponseWriter& w, const base::http::ServerRequest& req) const;

  bool AllowsConversion(const GroupVersionKind& gvk) const override;
  bool AllowsServerVersion(std::string_view version) const override;
  bool AllowsStreamSchema(std::string_view schema) const override;
};

// The storage work of one request, under the context it is given.
using ResultFunc = std::function<ObjectResult(const request::Context&)>;

// Runs `work` on the calling thread, which leaves its pool's budget
// meanwhile (base::WorkerPool::Blocking), under a child of `ctx` that ends
// after `timeout`: a result that is a Status other than "Success" comes
// back as its status error; once that child ended, 504 "request did not
// complete within allowed duration", and once `ctx` itself ended (the
// client left, or the request's own deadline passed) its error. Work that
// waits watches the context it is given. An exception of the work goes
// through.
ObjectResult FinishRequest(base::clock::Duration timeout, ResultFunc work, base::clock::Clock& clock,
                           const request::Context& ctx = request::Context());

// The storage work of one request that does not wait for the store: it
// hands its result to `done` once it has it, from any thread.
using AsyncResultFunc =
    std::function<void(const request::Context&, std::function<void(ObjectResult)> done)>;

// FinishRequest for an answer made later: `start` runs on the calling
// thread (in a base::WorkerPool::Blocking, for work that answers before it
// returns) under the same bounded child of `ctx`; `done` gets what
// FinishRequest would return, on the thread the work answers on (the
// storage posts its answer to a handler thread). The write's own time-out
// goes on `later`'s timer where a wrapper of it keeps one.
void FinishRequestLater(base::clock::Duration timeout, AsyncResultFunc start, base::clock::Clock& clock,
                        const request::Context& ctx, std::function<void(ObjectResult)> done,
                        base::http::LaterAnswer* later = nullptr);

// A step trace of one request, logged on every way out when the request
// took 500 ms or more (once armed; a watch never arms its trace).
class RequestTrace {
 public:
  RequestTrace(std::string name, const RequestScope& scope, bool armed = true)
      : t_(std::move(name), scope.Clock), armed_(armed) {}
  ~RequestTrace() {
    if (armed_) t_.LogIfLong(std::chrono::milliseconds(500));
  }
  void Step(std::string msg) { t_.Step(std::move(msg)); }
  template <size_t N>
  void Step(const char (&msg)[N]) {
    t_.Step(msg);
  }
  void Arm() { armed_ = true; }

 private:
  util::trace::Trace t_;
  bool armed_;
};

// The storage work of a write that does not wait for the store: what it
// does after a store call is posted to `then`; its result goes to `done`.
// `scope` is the route's, kept until `done` runs.
using WriteWork = std::function<void(const request::Context& ctx, const RequestScope& scope,
                                     std::shared_ptr<base::Executor> then, std::function<void(ObjectResult)> done)>;
// A write's answer once its work stored `result`, into `w`.
using WriteAnswer = std::function<void(const request::Context& ctx, const RequestScope& scope,
                                       const base::http::ServerRequest& req, base::http::ResponseWriter& w,
                                       RequestTrace& trace, const ObjectPtr& result)>;

// A write's admission, the step before its storage work and its own
// time-out: `done` gets null to go on or the error to answer; what follows
// a wait runs on `then`.
using WriteAdmission = std::function<void(const request::Context& ctx, std::shared_ptr<base::Executor> then,
                                          std::function<void(Error)> done)>;

// Runs a write's work under FinishRequest's bounded child of `ctx` and
// answers its error, or its result through `answer`; `admission`, when
// set, runs first under `ctx`. Where `w` can answer later, no thread waits
// for the store or the admission: the handler returns at once and the
// answer is made on a handler thread once they answered (with a trace of
// its own named `trace_name`, never logged when that is empty); otherwise
// their steps run on this thread as FinishRequest runs them.
void RunWrite(base::http::ResponseWriter& w, const base::http::ServerRequest& req, const RequestScope& scope,
              const request::Context& ctx, base::clock::Duration timeout, RequestTrace& trace, std::string trace_name,
              WriteWork work, WriteAnswer answer, WriteAdmission admission = {});

// For the rest of a request answered later, once its handler returned: the
// request's head (no body: it was read), and `scope` answering `ctx` for
// whatever request asks.
base::http::ServerRequest HeadOf(const base::http::ServerRequest& r);
RequestScope ScopeWithContext(const RequestScope& scope, request::Context ctx);

// The writer of an answer made later (base::http::AnswerLater).
using LaterWriter = base::http::LaterWriter;

// The "timeout" query value: 30 s when empty, unparsable, zero or negative.
base::clock::Duration ParseTimeout(std::string_view text);
// The request's query values (parts that do not unescape are skipped).
runtime::QueryValues QueryParams(const base::http::ServerRequest& req);
// The first value of a query parameter, "" when absent.
std::string QueryValue(const base::http::ServerRequest& req, std::string_view name);

// The body, refused with 413 past `max_bytes`.
std::pair<std::string, Error> ReadBody(const base::http::ServerRequest& req, size_t max_bytes);

// 400 for a body that did not decode: names the decoded kind when known,
// else a summary of the body.
Error TransformDecodeError(const runtime::ObjectTyper& typer, const Error& err, const runtime::Object& into,
                           const GroupVersionKind* gvk, std::string_view body);
// "<empty>", or the body's form and size ("a JSON body of 12 bytes"), never
// its bytes.
std::string SummarizeData(std::string_view data);

// Sets the object's self link; an object no link can be made for is left
// as it is, without error.
Error SetSelfLink(runtime::Object& obj, const request::RequestInfo& info, const ScopeNamer& namer);
// Links the list and each item; the number of items.
std::pair<int, Error> SetListSelfLink(runtime::Object& obj, const request::Context& ctx,
                                      const base::http::ServerRequest& req, const ScopeNamer& namer);
std::pair<bool, Error> HasUID(const ObjectPtr& obj);
// 400 when the object names another object or namespace than the request.
Error CheckName(runtime::Object& obj, const std::string& name, const std::string& ns, const ScopeNamer& namer);

// 400 with the text of `err`.
Error BadRequest(const Error& err);
Error BadRequest(std::string_view message);
// 413 "RequestEntityTooLarge" with `message`.
Error RequestEntityTooLarge(std::string_view message);

}  // namespace unicorv::server::endpoints::handlers
