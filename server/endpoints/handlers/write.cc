// Create, update, delete and delete-collection.
#include <fmt/format.h>

#include "base/http/answer_later.h"
#include "base/mutex.h"
#include "base/worker_pool.h"
#include "machinery/api/errors/errors.h"
#include "machinery/api/meta/accessor.h"
#include "machinery/apis/meta/internalversion/types.h"
#include "machinery/runtime/types.h"
#include "server/admission/attributes.h"
#include "server/admission/chain.h"
#include "server/admission/retried.h"
#include "server/apis/audit/types.h"
#include "server/audit/request.h"
#include "server/endpoints/handlers/handlers.h"
#include "server/endpoints/handlers/response.h"
#include "server/endpoints/handlers/updated.h"
#include "server/registry/rest/update.h"

namespace unicorv::server::endpoints::handlers {

namespace apierrors = machinery::api::errors;
namespace meta = machinery::api::meta;
namespace metainternal = machinery::apis::meta::internalversion;

namespace {

// The kind a body names in its own media type (JSON, YAML or protobuf), for
// the wording of a failed decode: read as raw bytes, which needs no kind
// registered.
std::optional<GroupVersionKind> KindInData(const runtime::Serializer& s, std::string_view body) {
  auto raw = std::make_shared<runtime::Object>(runtime::Object::From(runtime::Unknown{}));
  auto r = s.Decode(body, nullptr, raw);
  // Nullopt covers both a body that cannot be read even this way and one that names no kind.
  // DecodeBody then hands TransformDecodeError a null kind, so the wording must do without it.
  if (!r.ok() || !r->kind || r->kind->Kind.empty()) return std::nullopt;
  return *r->kind;
}

// The body decoded into `into` in the internal version of the scope's group,
// refused when it names another group version than the route's.
Error DecodeBody(const RequestScope& scope, const base::http::ServerRequest& req, const runtime::ObjectTyper& typer,
                 const ObjectPtr& into) {
  // The media type is settled before the body is read, so a request in a type the scope cannot
  // take is refused without reading its body.
  negotiation::Negotiated n = negotiation::NegotiateInputSerializer(req, *scope.Serializer);
  if (n.err) return n.err;
  auto decoder = scope.Serializer->DecoderToVersion(
      n.info.Serializer, std::make_shared<runtime::GroupVersion>(scope.Kind.Group, runtime::kAPIVersionInternal));
  auto [body, berr] = ReadBody(req, scope.MaxRequestBodyBytes);
  if (berr) return berr;
  // The route's own kind is passed as the default for a body that leaves its kind out, and the
  // result is written into the caller's object.
  auto decoded = decoder->Decode(body, &scope.Kind, into);
  if (!decoded.ok()) {
    // The second reading of the same bytes happens on the failure path alone, so a good request
    // pays for one decode.
    auto kind = KindInData(*n.info.Serializer, body);
    return TransformDecodeError(typer, Error(decoded.status()), *into, kind ? &*kind : nullptr, body);
  }
  // Only group and version are compared here, not the kind's name. On a route for apps/v1, a body
  // marked apps/v1beta1 decodes well enough but is still turned away, with both versions in the
  // message.
  if (decoded->kind && (decoded->kind->Group != scope.Kind.Group || decoded->kind->Version != scope.Kind.Version)) {
    return BadRequest(fmt::format("the API version in the data ({}) does not match the expected API version ({})",
                                  decoded->kind->GroupVersionOf().String(), scope.KindGroupVersion().String()));
  }
  // Compared by address: the callers get back just an Error and go on using the object they passed
  // in. Had the decoder filled another object, they would store one that never received the body.
  if (decoded->object.get() != into.get()) {
    return Error(base::Internal("unable to decode the body into " + into->TypeName()));
  }
  return Error();
}

// The admission of a create or a delete as its write's first step: decided
// later where the chain can (an admission hook's call), no thread waiting.
WriteAdmission AdmitStep(const AdmissionPtr& admit, admission::Operation op, const RequestScope& scope,
                         std::string ns, std::string name, ObjectPtr obj) {
  // An empty WriteAdmission means there is nothing to ask. DeleteCollection tests for that
  // emptiness, so a step that simply says yes would not be the same thing.
  if (!admit || !admit->Handles(op)) return {};
  // The scope's kind and resource are copied in, not referenced, because the step can run after
  // the function that built it has returned.
  return [admit, op, kind = scope.Kind, resource = scope.Resource, subresource = scope.Subresource,
          ns = std::move(ns), name = std::move(name),
          obj = std::move(obj)](const request::Context& ctx, std::shared_ptr<base::Executor> then,
                                std::function<void(Error)> done) {
    // The record is shared so that an admitter that decides later can hold it past the end of this
    // call.
    auto a = std::make_shared<admission::AttributesRecord>(kind, ns, name, resource, subresource, op, obj, nullptr,
                                                           ctx.User());
    // An admitter that can decide later takes over both the executor and the callback. With the
    // other sort, the decision is made on this thread and `done` is called before the step
    // returns, leaving `then` unused.
    if (auto* later = dynamic_cast<admission::LaterAdmitter*>(admit.get())) {
      return later->AdmitLater(ctx, std::move(a), std::move(then), std::move(done));
    }
    done(admit->Admit(ctx, *a));
  };
}

// The decoded body in the request's audit event, if it has one.
void LogRequest(const request::Context& ctx, const RequestScope& scope, runtime::Object& obj) {
  if (ctx.AuditEvent()) {
    audit::LogRequestObject(ctx.AuditEvent().get(), obj, scope.Resource, scope.Subresource, *scope.Serializer);
  }
}

// A Creater in the shape of a NamedCreater: the name is dropped.
class NamedCreaterAdapter final : public rest::NamedCreater {
 public:
  // This lets CreateHandler serve both sorts of creater with one body of code. The name it drops
  // is the empty string there, since CreateResource asks for no name from the route.
  explicit NamedCreaterAdapter(std::shared_ptr<const rest::Creater> c) : c_(std::move(c)) {}
  ObjectPtr New() const override { return c_->New(); }
  ObjectResult Create(const rest::Context& ctx, const std::string&, const ObjectPtr& obj,
                      bool include_uninitialized) const override {
    return c_->Create(ctx, obj, include_uninitialized);
  }
  void CreateAsync(const rest::Context& ctx, const std::string&, const ObjectPtr& obj, bool include_uninitialized,
                   std::shared_ptr<base::Executor> then, rest::CreatedFunc done) const override {
    c_->CreateAsync(ctx, obj, include_uninitialized, std::move(then), std::move(done));
  }

 private:
  std::shared_ptr<const rest::Creater> c_;
};

// Storage refused what admission took a share for: give it back (not once
// the write's context ended: the write may still land).
void RevertRefusedCreate(const AdmissionPtr& admit, const RequestScope& scope, const request::Context& ctx,
                         const std::string& ns, const std::string& name, const ObjectPtr& obj, const ObjectResult& r) {
  // `r.second` is the storage's error, so a create that succeeded keeps its share. With no
  // admission, or one that does not handle creates, nothing was taken and there is nothing to
  // undo.
  if (!r.second || !ctx.Err().ok() || !admit || !admit->Handles(admission::Operation::kCreate)) return;
  admission::AttributesRecord a(scope.Kind, ns, name, scope.Resource, scope.Subresource,
                                admission::Operation::kCreate, obj, nullptr, ctx.User());
  // The give-back may ask this server (a quota's lookup).
  base::WorkerPool::Blocking waiting;
  // The attributes repeat the kind, names, operation, object and user that AdmitStep used, so the
  // chain is told of the same request it admitted.
  admission::RevertAdmission(admit.get(), ctx, a);
}

// The answer to a create the storage took: the object's self link, 201
// (202 while initializers are pending, or a status's own code).
void AnswerCreated(const request::Context& ctx, const RequestScope& scope, const base::http::ServerRequest& req,
                   base::http::ResponseWriter& w, RequestTrace& trace, const ObjectPtr& result) {
  trace.Step("Object stored in database");
  if (!ctx.Info()) return scope.Err(ErrMissingRequestInfo(), w, req);
  // The link is written into the object itself, so it has to be set before TransformResponseObject
  // turns the object into the answer.
  if (Error e = SetSelfLink(*result, *ctx.Info(), *scope.Namer)) return scope.Err(e, w, req);
  trace.Step("Self-link added");
  int code = 201;
  // An object without readable metadata, such as a status, simply keeps the 201 here instead of
  // failing the request.
  if (auto m = meta::Accessor(*result); m.ok() && (*m)->Initializers) code = 202;
  // A status answer that names its own code (a request recorded, nothing
  // created) is sent with that code.
  if (auto* s = result->As<metav1::Status>()) {
    // The code sent and the code in the body are kept equal: a status with Code 0 is given 201 in
    // its body, while one with Code 202 is sent as 202.
    if (s->Code == 0) {
      s->Code = code;
    } else {
      code = s->Code;
    }
  }
  TransformResponseObject(ctx, scope, req, w, code, result);
}

}  // namespace

// Admission as a transform runs inside the storage's update pass, where the stored object is at
// hand as `old`. The RetriedAdmission is shared with the handler, which uses it to give back the
// last take if the update fails.
rest::TransformFunc AdmitUpdate(std::shared_ptr<admission::RetriedAdmission> admitted, const RequestScope& scope,
                          std::string ns, std::string name) {
  return [admitted = std::move(admitted), kind = scope.Kind, resource = scope.Resource,
          subresource = scope.Subresource, ns = std::move(ns),
          name = std::move(name)](const rest::Context& c, const ObjectPtr& o, const ObjectPtr& old) -> ObjectResult {
    // Admission may ask this server (a quota's lookup).
    base::WorkerPool::Blocking waiting;
    // The object is returned along with the verdict, so a caller has to look at the error first;
    // the object being set does not mean it was admitted.
    return {o, admitted->Admit(c, admission::AttributesRecord(kind, ns, name, resource, subresource,
                                                              admission::Operation::kUpdate, o, old, c.User()))};
  };
}

namespace {

// A pass of the update stopped where its admission is due.
class AdmissionDue final : public machinery::util::errors::ErrorValue {
 public:
  // The error is a signal between Step and Ended, which know it by its type through As, not by
  // this text. It is meant to be caught there and not to reach the client.
  std::string Text() const override { return "the update's admission is due"; }
};

// The version of a stored state (none: "").
std::string VersionOf(const ObjectPtr& obj) {
  // A null old state gives "", and two passes that both find no stored object therefore match, so
  // an update that creates can be admitted once and then written.
  if (!obj) return "";
  auto m = meta::Accessor(*obj);
  if (!m.ok()) return "";
  // The UID is part of the key so that an object deleted and made again under the same name does
  // not pass for the old one. UID "a1" at version "7" gives "a1/7".
  return (*m)->UID + "/" + (*m)->ResourceVersion;
}

}  // namespace

// Null tells the caller to use AdmitUpdate instead. Whatever is returned otherwise is known to
// have a chain that is a LaterAdmitter, which Ended relies on.
std::shared_ptr<UpdateAdmission> UpdateAdmission::New(std::shared_ptr<admission::RetriedAdmission> admitted,
                                                       const RequestScope& scope, std::string ns, std::string name) {
  if (!admitted || !dynamic_cast<admission::LaterAdmitter*>(admitted->chain().get())) return nullptr;
  // A chain whose plugins all decide at once is asked in the update's own
  // pass: one pass of the store, not two.
  if (const auto* chain = dynamic_cast<const admission::ChainHandler*>(admitted->chain().get());
      chain && !chain->DecidesLater(admission::Operation::kUpdate)) {
    return nullptr;
  }
  // It must be owned by a shared_ptr, because Step, Update and Ended all take shared_from_this to
  // stay alive across their callbacks.
  return std::make_shared<UpdateAdmission>(std::move(admitted), scope, std::move(ns), std::move(name));
}

UpdateAdmission::UpdateAdmission(std::shared_ptr<admission::RetriedAdmission> admitted, const RequestScope& scope,
                                 std::string ns, std::string name)
    : admitted_(std::move(admitted)), kind_(scope.Kind), resource_(scope.Resource), subresource_(scope.Subresource),
      copier_(scope.Copier), ns_(std::move(ns)), name_(std::move(name)) {}

// The first pass finds nothing admitted, notes the object and the stored state, and stops with
// AdmissionDue. Ended then asks admission outside the store and starts another pass, in which this
// step hands over the admitted object.
rest::TransformFunc UpdateAdmission::Step() {
  return [self = shared_from_this()](const rest::Context&, const ObjectPtr& o, const ObjectPtr& old) -> ObjectResult {
    base::MutexLock l(self->mu_);
    // The verdict holds only for the stored state it was given against. If admission saw "a1/7"
    // and another writer has since made it "a1/8", the test fails and this pass asks for admission
    // again, with the newer state as `old`.
    if (self->admitted_obj_ && VersionOf(old) == self->admitted_against_) {
      // Each pass writes its own copy: the storage prepares it in place.
      if (self->copier_) {
        auto copy = self->copier_->Copy(*self->admitted_obj_);
        // A failed copy is an ordinary error, not AdmissionDue, so Ended passes it to the caller
        // and no further round is started.
        if (!copy.ok()) return {nullptr, copy.status()};
        return {std::move(*copy), {}};
      }
      return {std::make_shared<runtime::Object>(*self->admitted_obj_), {}};
    }
    // These two are the only way the stopped pass tells Ended what to admit; the error itself
    // carries no object.
    self->pending_ = o;
    self->pending_old_ = old;
    return {nullptr, Error(std::make_shared<const AdmissionDue>())};
  };
}

struct UpdateAdmission::Pass {
  // Held by reference and not owned: the caller must keep the updater alive until `done` has been
  // called, since each further round calls it again.
  const rest::Updater& u;
  request::Context ctx;
  std::string name;
  std::shared_ptr<const rest::UpdatedObjectInfo> info;
  std::shared_ptr<base::Executor> then;
  rest::UpdatedFunc done;
};

// This starts the first pass, and needs Step to be among the transforms in `info`. The arguments
// are kept in a shared Pass because a later round repeats the call with the same ones.
void UpdateAdmission::Update(const rest::Updater& u, const request::Context& ctx, const std::string& name,
                             std::shared_ptr<const rest::UpdatedObjectInfo> info, std::shared_ptr<base::Executor> then,
                             rest::UpdatedFunc done) {
  auto pass = std::make_shared<Pass>(Pass{u, ctx, name, std::move(info), std::move(then), std::move(done)});
  u.UpdateAsync(pass->ctx, pass->name, pass->info, pass->then,
                [self = shared_from_this(), pass](rest::UpdateResult r) { self->Ended(pass, std::move(r)); });
}

// Each end of a pass comes here. AdmissionDue leads to admission and another pass; any other
// result, good or bad, is final and goes to the caller.
void UpdateAdmission::Ended(std::shared_ptr<Pass> pass, rest::UpdateResult r) {
  if (!r.err.As<AdmissionDue>()) return pass->done(std::move(r));
  ObjectPtr obj, old;
  {
    // The lock covers just the hand-over. It is released before the give-back and the admission,
    // because the admission's callback takes it again and could be run on this same thread, which
    // would then deadlock.
    base::MutexLock l(mu_);
    obj = std::move(pending_);
    old = std::move(pending_old_);
    // The earlier verdict is dropped, as it was given against a state the store no longer holds.
    // Left in place, it could still be matched by a later pass.
    admitted_obj_ = nullptr;
  }
  {
    // What the last pass took goes back first; the give-back may ask this
    // server (a quota's lookup).
    base::WorkerPool::Blocking waiting;
    // In the first round Took has not been called yet. In later rounds the share belongs to an
    // object that was never written, and keeping it would count the same update twice.
    admitted_->RevertLast(pass->ctx);
  }
  auto a = std::make_shared<admission::AttributesRecord>(kind_, ns_, name_, resource_, subresource_,
                                                         admission::Operation::kUpdate, obj, old, pass->ctx.User());
  // The cast is used unchecked because New returns no UpdateAdmission for a chain that is not a
  // LaterAdmitter.
  auto* later = dynamic_cast<admission::LaterAdmitter*>(admitted_->chain().get());
  later->AdmitLater(pass->ctx, a, pass->then, [self = shared_from_this(), pass, a, obj, old](Error err) {
    // A refusal ends the update without another pass, and Took is not reached, so the refused
    // round is not recorded as having taken anything.
    if (err) return pass->done({nullptr, false, err});
    // Recorded before the next pass starts, so that if the storage then refuses the write,
    // RevertLast has this round's attributes to give back.
    self->admitted_->Took(*a);
    {
      base::MutexLock l(self->mu_);
      // This is the same object the attributes were built with, so what admission changes through
      // them is what the next pass writes. The version beside it must be set under the same lock,
      // as Step reads the two together.
      self->admitted_obj_ = obj;
      self->admitted_against_ = VersionOf(old);
    }
    // The store is asked again from the start and reads its state anew, which is why the version
    // check in Step is needed.
    pass->u.UpdateAsync(pass->ctx, pass->name, pass->info, pass->then,
                        [self, pass](rest::UpdateResult r) { self->Ended(pass, std::move(r)); });
  });
}

void RevertRefusedUpdate(const std::shared_ptr<admission::RetriedAdmission>& admitted, const request::Context& ctx,
                         const Error& err) {
  // A null `admitted` is allowed and means that no admission handles updates. As with a create, an
  // ended context leaves the share taken, because the write's outcome is not known.
  if (!err || !ctx.Err().ok() || !admitted) return;
  base::WorkerPool::Blocking waiting;
  admitted->RevertLast(ctx);
}

// Unlike AnswerCreated it takes the code from its caller and looks at neither initializers nor a
// status's own code.
void AnswerUpdated(const request::Context& ctx, const RequestScope& scope, const base::http::ServerRequest& req,
                   base::http::ResponseWriter& w, RequestTrace& trace, const ObjectPtr& result, int code) {
  trace.Step("Object stored in database");
  if (!ctx.Info()) return scope.Err(ErrMissingRequestInfo(), w, req);
  if (Error e = SetSelfLink(*result, *ctx.Info(), *scope.Namer)) return scope.Err(e, w, req);
  trace.Step("Self-link added");
  TransformResponseObject(ctx, scope, req, w, code, result);
}

namespace {

base::http::Handler CreateHandler(std::shared_ptr<const rest::NamedCreater> creater, RequestScope scope,
                                  const runtime::ObjectTyper* typer, AdmissionPtr admit, bool include_name) {
  return [creater, scope = std::move(scope), typer, admit, include_name](base::http::ServerRequest& req,
                                                                         base::http::ResponseWriter& w) {
    RequestTrace trace("Create " + req.path, scope);
    auto timeout = ParseTimeout(QueryValue(req, "timeout"));
    std::string ns, name;
    if (include_name) {
      auto [nn, err] = scope.Namer->Name(req);
      if (err) return scope.Err(err, w, req);
      std::tie(ns, name) = nn;
    } else {
      // Without a name in the route, `name` stays empty, and admission and the creater are both
      // given the empty string.
      auto [n, err] = scope.Namer->Namespace(req);
      if (err) return scope.Err(err, w, req);
      ns = n;
    }
    request::Context ctx = request::WithNamespace(scope.GetContext(req), ns);
    // This one object runs through the whole request: it is the decode target, what admission is
    // asked about and what the creater stores.
    ObjectPtr obj = creater->New();
    trace.Step("About to convert to expected version");
    if (Error e = DecodeBody(scope, req, *typer, obj)) return scope.Err(e, w, req);
    trace.Step("Conversion done");
    // Logged before RunWrite, so the audit event gets the body as decoded, not as admission may
    // later change it.
    LogRequest(ctx, scope, *obj);
    // Only the exact value "1" counts; "true" or a missing parameter both leave it false.
    bool include_uninitialized = QueryValue(req, "includeUninitialized") == "1";
    trace.Step("About to store object in database");
    // RunWrite is given three parts: the write, the answer to a write that succeeded, and the
    // admission step that comes before them. The step shares `obj` with the write, so admission's
    // changes to it are stored.
    RunWrite(
        w, req, scope, ctx, timeout, trace, "Create " + req.path,
        [creater, name, obj, include_uninitialized, admit, ns](const request::Context& bounded,
                                                               const RequestScope& scope,
                                                               std::shared_ptr<base::Executor> then,
                                                               std::function<void(ObjectResult)> done) {
          // The callback keeps a plain pointer to the scope RunWrite passes in, so that scope has
          // to live until the creater reports back.
          creater->CreateAsync(bounded, name, obj, include_uninitialized, std::move(then),
                               [bounded, admit, scope = &scope, ns, name, obj, done = std::move(done)](ObjectResult r) {
                                 // The share goes back before `done`, so the client is not told of
                                 // the refusal while its share is still held.
                                 RevertRefusedCreate(admit, *scope, bounded, ns, name, obj, r);
                                 done(std::move(r));
                               });
        },
        AnswerCreated, AdmitStep(admit, admission::Operation::kCreate, scope, ns, name, obj));
  };
}

// Delete options from a body in `codecs`, decoded as `gv` (kind DeleteOptions
// when the body names none).
Error DecodeDeleteOptions(const runtime::serializer::NegotiatedSerializer& codecs, const runtime::GroupVersion& gv,
                          const base::http::ServerRequest& req, std::string_view body, metav1::DeleteOptions* out) {
  // The two callers differ in codecs and version: a single delete reads its options with
  // MetaCodecs in the scope's meta version, a collection delete with the scope's own serializer in
  // the route's version.
  negotiation::Negotiated n = negotiation::NegotiateInputSerializer(req, codecs);
  if (n.err) return n.err;
  auto decoder = codecs.DecoderToVersion(n.info.Serializer, std::make_shared<runtime::GroupVersion>(gv));
  auto into = std::make_shared<runtime::Object>(runtime::Object::From(metav1::DeleteOptions{}));
  GroupVersionKind defaults = gv.WithKind("DeleteOptions");
  auto decoded = decoder->Decode(body, &defaults, into);
  if (!decoded.ok()) return BadRequest(decoded.status().message());
  // The address and the type are both checked before `*out` is written. On every error return the
  // caller's options are left as they were.
  if (decoded->object.get() != into.get() || !into->As<metav1::DeleteOptions>()) {
    return Error(base::Internal("decoded object cannot be converted to DeleteOptions"));
  }
  *out = *into->As<metav1::DeleteOptions>();
  return Error();
}

void LogDeleteOptions(const request::Context& ctx, const RequestScope& scope, const metav1::DeleteOptions& o) {
  // Tested here as well as in LogRequest, to spare copying the options into an Object when there
  // is no event to hold them.
  if (!ctx.AuditEvent()) return;
  runtime::Object obj = runtime::Object::From(o);
  LogRequest(ctx, scope, obj);
}

// The body of a delete that returned no object. The code is repeated inside it, so the caller
// should pass the same one it sends.
ObjectPtr SuccessStatus(int code, const std::string& name, const std::string& kind) {
  metav1::Status s;
  s.Status_ = "Success";
  s.Code = code;
  auto& d = s.Details.emplace();
  d.Name = name;
  d.Kind = kind;
  return std::make_shared<runtime::Object>(runtime::Object::From(std::move(s)));
}

}  // namespace

base::http::Handler CreateResource(std::shared_ptr<const rest::Creater> creater, RequestScope scope,
                                   const runtime::ObjectTyper* typer, AdmissionPtr admit) {
  return CreateHandler(std::make_shared<NamedCreaterAdapter>(std::move(creater)), std::move(scope), typer,
                       std::move(admit), false);
}

base::http::Handler CreateNamedResource(std::shared_ptr<const rest::NamedCreater> creater, RequestScope scope,
                                        const runtime::ObjectTyper* typer, AdmissionPtr admit) {
  return CreateHandler(std::move(creater), std::move(scope), typer, std::move(admit), true);
}

base::http::Handler UpdateResource(std::shared_ptr<const rest::Updater> updater, RequestScope scope,
                                   const runtime::ObjectTyper* typer, AdmissionPtr admit) {
  return [updater, scope = std::move(scope), typer, admit](base::http::ServerRequest& req,
                                                           base::http::ResponseWriter& w) {
    RequestTrace trace("Update " + req.path, scope);
    auto timeout = ParseTimeout(QueryValue(req, "timeout"));
    auto [nn, nerr] = scope.Namer->Name(req);
    if (nerr) return scope.Err(nerr, w, req);
    std::string ns = nn.first, name = nn.second;  // plain names: lambdas capture them
    request::Context ctx = request::WithNamespace(scope.GetContext(req), ns);
    ObjectPtr obj = updater->New();
    trace.Step("About to convert to expected version");
    if (Error e = DecodeBody(scope, req, *typer, obj)) return scope.Err(e, w, req);
    trace.Step("Conversion done");
    LogRequest(ctx, scope, *obj);
    // The check needs the decoded object and comes before any admission or storage work, so a body
    // at odds with the route's name or namespace costs neither.
    if (Error e = CheckName(*obj, name, ns, *scope.Namer)) return scope.Err(e, w, req);
    std::vector<rest::TransformFunc> transforms;
    std::shared_ptr<admission::RetriedAdmission> admitted;
    std::shared_ptr<UpdateAdmission> later;
    if (admit && admit->Handles(admission::Operation::kUpdate)) {
      admitted = std::make_shared<admission::RetriedAdmission>(admit);
      later = UpdateAdmission::New(admitted, scope, ns, name);
      // Exactly one of the two admission transforms is used. If it is Step, the write below must
      // be started through `later->Update`, because a plain UpdateAsync would return AdmissionDue
      // as the request's own error.
      transforms.push_back(later ? later->Step() : AdmitUpdate(admitted, scope, ns, name));
    }
    std::shared_ptr<const rest::UpdatedObjectInfo> info =
        rest::DefaultUpdatedObjectInfo(obj, scope.Copier, std::move(transforms));
    // ObjectResult has no place for whether the update created the object, so the write leaves it
    // in this shared flag for the answer to read. It is set before `done` is called.
    auto created = std::make_shared<bool>(false);
    trace.Step("About to store object in database");
    RunWrite(
        w, req, scope, ctx, timeout, trace, "Update " + req.path,
        [updater, name, info, created, admitted, later](const request::Context& bounded, const RequestScope&,
                                                        std::shared_ptr<base::Executor> then,
                                                        std::function<void(ObjectResult)> done) {
          auto updated = [bounded, created, admitted, done = std::move(done)](rest::UpdateResult r) {
            RevertRefusedUpdate(admitted, bounded, r.err);
            *created = r.created;
            done(ObjectResult{r.object, r.err});
          };
          // Both ways end in the same `updated` callback, so the give-back on failure and the
          // created flag work alike for them.
          if (later) return later->Update(*updater, bounded, name, info, std::move(then), std::move(updated));
          updater->UpdateAsync(bounded, name, info, std::move(then), std::move(updated));
        },
        [created](const request::Context& ctx, const RequestScope& scope, const base::http::ServerRequest& req,
                  base::http::ResponseWriter& w, RequestTrace& trace, const ObjectPtr& result) {
          AnswerUpdated(ctx, scope, req, w, trace, result, *created ? 201 : 200);
        });
  };
}

base::http::Handler DeleteResource(std::shared_ptr<const rest::GracefulDeleter> deleter, bool allows_options,
                                   RequestScope scope, AdmissionPtr admit) {
  return [deleter, allows_options, scope = std::move(scope), admit](base::http::ServerRequest& req,
                                                                    base::http::ResponseWriter& w) {
    RequestTrace trace("Delete " + req.path, scope);
    auto timeout = ParseTimeout(QueryValue(req, "timeout"));
    auto [nn, nerr] = scope.Namer->Name(req);
    if (nerr) return scope.Err(nerr, w, req);
    std::string ns = nn.first, name = nn.second;  // plain names: lambdas capture them
    request::Context ctx = request::WithNamespace(scope.GetContext(req), ns);
    metav1::DeleteOptions options;
    // When options are not allowed, neither the body nor the query is read for them, and the
    // delete runs with default options.
    if (allows_options) {
      auto [body, berr] = ReadBody(req, scope.MaxRequestBodyBytes);
      if (berr) return scope.Err(berr, w, req);
      // The body wins over the query: parameters are decoded as options only when the body is
      // empty. With a body present, gracePeriodSeconds=0 in the query has no effect here.
      if (!body.empty()) {
        if (Error e = DecodeDeleteOptions(MetaCodecs(), scope.MetaGroupVersion, req, body, &options)) {
          return scope.Err(e, w, req);
        }
        LogDeleteOptions(ctx, scope, options);
      } else if (!req.raw_query.empty()) {
        runtime::Object o = runtime::Object::From(metav1::DeleteOptions{});
        if (base::Status st =
                metainternal::ParameterCodec().DecodeParameters(QueryParams(req), scope.MetaGroupVersion, &o);
            !st.ok()) {
          return scope.Err(BadRequest(st.message()), w, req);
        }
        options = *o.As<metav1::DeleteOptions>();
      }
    }
    auto deleted = std::make_shared<bool>(true);
    trace.Step("About do delete object from database");
    // Admission of a delete is given a null object and so decides from the names, the resource and
    // the user.
    RunWrite(
        w, req, scope, ctx, timeout, trace, "Delete " + req.path,
        [deleter, name, options, deleted](const request::Context& bounded, const RequestScope&,
                                          std::shared_ptr<base::Executor> then,
                                          std::function<void(ObjectResult)> done) {
          deleter->DeleteAsync(bounded, name, options, std::move(then),
                               [deleted, done = std::move(done)](rest::DeleteResult r) {
                                 *deleted = r.deleted_immediately;
                                 done(ObjectResult{r.object, r.err});
                               });
        },
        [deleted, options, name](const request::Context& ctx, const RequestScope& scope,
                                 const base::http::ServerRequest& req, base::http::ResponseWriter& w,
                                 RequestTrace& trace, ObjectPtr result) {
          trace.Step("Object deleted from database");
          int code = 200;
          // 202 takes both an object that is still there and OrphanDependents explicitly set to
          // false. With the option unset or true, a delete still under way is answered with 200.
          if (!*deleted && options.OrphanDependents && !*options.OrphanDependents) code = 202;
          if (result && !result->empty()) {
            if (!ctx.Info()) return scope.Err(ErrMissingRequestInfo(), w, req);
            // A status describes the outcome and is not an object with a place of its own, so it
            // is sent without a self link.
            if (!result->As<metav1::Status>()) {
              if (Error e = SetSelfLink(*result, *ctx.Info(), *scope.Namer)) return scope.Err(e, w, req);
            }
          } else {
            result = SuccessStatus(code, name, scope.Kind.Kind);
          }
          TransformResponseObject(ctx, scope, req, w, code, result);
        },
        AdmitStep(admit, admission::Operation::kDelete, scope, ns, name, nullptr));
  };
}

base::http::Handler DeleteCollection(std::shared_ptr<const rest::CollectionDeleter> deleter, bool check_body,
                                     RequestScope scope, AdmissionPtr admit) {
  return [deleter, check_body, scope = std::move(scope), admit](base::http::ServerRequest& req,
                                                                base::http::ResponseWriter& w) {
    auto timeout = ParseTimeout(QueryValue(req, "timeout"));
    auto ns_result = scope.Namer->Namespace(req);
    std::string ns = ns_result.first;
    Error nserr = ns_result.second;
    if (nserr) return scope.Err(nserr, w, req);
    request::Context ctx = request::WithNamespace(scope.GetContext(req), ns);
    metainternal::ListOptions list_options;
    metav1::DeleteOptions options;
    // It fills `list_options` and `options` by reference and returns the first error. It is run
    // once, on this thread, before the write copies both.
    auto parse = [&]() -> Error {
      runtime::Object lo = runtime::Object::From(metainternal::ListOptions{});
      if (base::Status st =
              metainternal::ParameterCodec().DecodeParameters(QueryParams(req), scope.MetaGroupVersion, &lo);
          !st.ok()) {
        return BadRequest(st.message());
      }
      list_options = *lo.As<metainternal::ListOptions>();
      if (list_options.FieldSelector) {
        std::string gv = scope.KindGroupVersion().String();
        // Selectors arrive with the field labels of the route's version, and each is converted
        // before storage sees it. A label or value the convertor refuses makes the whole request a
        // bad one.
        auto t = list_options.FieldSelector->Transform([&](const std::string& label, const std::string& value) {
          return scope.Convertor->ConvertFieldLabel(gv, scope.Kind.Kind, label, value);
        });
        if (!t.ok()) return BadRequest(t.status().message());
        list_options.FieldSelector = std::move(*t);
      }
      if (check_body) {
        auto [body, berr] = ReadBody(req, scope.MaxRequestBodyBytes);
        if (berr) return berr;
        if (!body.empty()) {
          if (Error e = DecodeDeleteOptions(*scope.Serializer, scope.KindGroupVersion(), req, body, &options)) return e;
          LogDeleteOptions(ctx, scope, options);
        }
      }
      return Error();
    };
    // Admission is asked before the query and the body are looked at: a
    // request it refuses is answered with the refusal, whatever they hold.
    WriteAdmission admitted = AdmitStep(admit, admission::Operation::kDelete, scope, ns, "", nullptr);
    // Parsing does happen here, ahead of admission, but its error is held back. It is answered at
    // once only when there is no admission to ask.
    if (Error parsed = parse()) {
      if (!admitted) return scope.Err(parsed, w, req);
      // The wrapped step ends in an error either way, so the deletion is not started on half-read
      // options. With a malformed body, a refusing admission yields its refusal, and an agreeing
      // one yields the parse error.
      admitted = [inner = std::move(admitted), parsed](const request::Context& c, std::shared_ptr<base::Executor> then,
                                                       std::function<void(Error)> done) {
        inner(c, std::move(then), [parsed, done = std::move(done)](Error err) { done(err ? err : parsed); });
      };
    }
    RequestTrace trace("Delete collection " + req.path, scope, false);
    RunWrite(
        w, req, scope, ctx, timeout, trace, "",
        [deleter, options, list_options](const request::Context& bounded, const RequestScope&,
                                         std::shared_ptr<base::Executor> then, std::function<void(ObjectResult)> done) {
          deleter->DeleteCollectionAsync(bounded, options, list_options, std::move(then), std::move(done));
        },
        [](const request::Context& ctx, const RequestScope& scope, const base::http::ServerRequest& req,
           base::http::ResponseWriter& w, RequestTrace&, ObjectPtr result) {
          // A deleter may return the list of what it removed, a status, or nothing. The list gets
          // list self links, the status goes out as it is, and nothing becomes a success status
          // with an empty name.
          if (result && !result->empty()) {
            if (!result->As<metav1::Status>()) {
              if (auto [n, e] = SetListSelfLink(*result, ctx, req, *scope.Namer); e) return scope.Err(e, w, req);
            }
          } else {
            result = SuccessStatus(200, "", scope.Kind.Kind);
          }
          TransformResponseObject(ctx, scope, req, w, 200, result);
        },
        std::move(admitted));
  };
}

}  // namespace unicorv::server::endpoints::handlers
