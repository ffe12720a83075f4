// GET, list and watch.
#include <fmt/format.h>

#include "base/http/answer_later.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/api/errors/errors.h"
#include "machinery/api/meta/accessor.h"
#include "machinery/apis/meta/internalversion/types.h"
#include "machinery/apis/meta/v1/time.h"
#include "machinery/util/rand/rand.h"
#include "server/admission/attributes.h"
#include "server/endpoints/handlers/handlers.h"
#include "server/endpoints/handlers/kept_get.h"
#include "server/endpoints/handlers/list_splice.h"
#include "server/endpoints/handlers/responsewriters/writers.h"
#include "server/endpoints/handlers/response.h"
#include "server/endpoints/handlers/watch.h"
#include "server/endpoints/request/requestinfo.h"

namespace unicorv::server::endpoints::handlers {

namespace apierrors = machinery::api::errors;
namespace meta = machinery::api::meta;
namespace metainternal = machinery::apis::meta::internalversion;

namespace {

using GetterFunc = std::function<ObjectResult(const request::Context&, const std::string& name,
                                              const base::http::ServerRequest&, RequestTrace&)>;

// A GET without options from a getter that hands out the stored object:
// written from its kept bytes when the form allows (true: answered), else
// `*obj` gets the object for the usual path (null: the getter's error is
// answered).
bool GetShared(const registry::rest::SharedGetter& shared, const request::Context& ctx, const std::string& name,
               const RequestScope& scope, const base::http::ServerRequest& req, base::http::ResponseWriter& w,
               const internal::KeptForm& form, ObjectPtr* obj) {
  // Three outcomes share one bool. An error is answered here and gives true. A result without a
  // kept item leaves its object in `*obj` and gives false. A kept item is written as bytes and
  // gives true, or falls back to a copy and gives false.
  auto [got, err] = shared.GetShared(ctx, name);
  if (err) {
    scope.Err(err, w, req);
    return true;
  }
  // Without an item there are no kept bytes to write, so GetNamed goes on with the object as it
  // would with any getter's.
  if (!got.Item.Object) {
    *obj = std::move(got.Object);
    return false;
  }
  auto body = internal::KeptObjectBody(form, *ctx.Info(), *scope.Namer, got.Item);
  if (body.ok()) {
    responsewriters::WriteEncoded(200, form.media_type, *std::move(body), w);
    return true;
  }
  // A failed encoding is not the client's error: the usual path gets its turn. That path writes a
  // self link into the object, so it is given a copy and the stored object, which others may be
  // reading, stays as it is.
  UNICORV_V(2)("{} {} encoded the usual way: {}", scope.Resource.Resource, name, body.status().message());
  *obj = std::make_shared<runtime::Object>(*got.Item.Object);
  return false;
}

// What a read answered later reads once its handler returned: the
// request's head, and the scope, whose contexts are the request's.
struct LaterRead {
  using ReadFunc = std::function<void(const RequestScope&, const base::http::ServerRequest&, base::http::ResponseWriter&)>;
  // Settles the race between the thread that set up the read and the callback that ends the wait.
  // Whichever comes second sees what the first left here and posts the answer.
  base::Mutex mu;
  // Null until the fields below it are filled. Whoever sees it set under `mu` may therefore read
  // `scope`, `req` and `read`, which carry no guard of their own.
  std::shared_ptr<base::http::LaterAnswer> later GUARDED_BY(mu);
  // Two levels: no value means the wait has not ended, a value holding an empty Error means it
  // ended well, and a value holding a set Error means it was given up.
  std::optional<Error> outcome GUARDED_BY(mu);  // the wait ended before `later` was there
  bool on_own_thread GUARDED_BY(mu) = false;     // the answer could not be made later
  RequestScope scope;
  base::http::ServerRequest req;
  ReadFunc read;

  // Static and handed the shared pointer, so that the posted work itself keeps the LaterRead alive
  // after both the handler and the callback have let go of theirs.
  static void Go(std::shared_ptr<LaterRead> p, std::shared_ptr<base::http::LaterAnswer> later, Error err) {
    // `later` is copied into the closure, not moved, because the writer made inside needs it as
    // well as this call.
    later->Post([p = std::move(p), later, err] {
      LaterWriter lw(later);
      // A wait that failed is answered with its error alone; the read does not run.
      if (err) return p->scope.Err(err, lw, p->req);
      p->read(p->scope, p->req, lw);
    });
  }
};

// A read that waits for the watch cache (a version it has not reached, a
// cache not filled yet or behind a write) waits holding no thread: the
// answer is made later, the read `make_read` gives running on a handler
// thread once the cache is there (or given up on), or the read's 504 once
// its wait ran out. False: read now, on this thread. `make_read` is called
// only for a read that waits, so the reads that do not copy nothing for it.
template <typename MakeRead>
bool ReadWhenFresh(const registry::rest::FreshReads* fresh, const std::string& version, const RequestScope& scope,
                   const request::Context& ctx, const base::http::ServerRequest& req, base::http::ResponseWriter& w,
                   MakeRead&& make_read) {
  // A request that names no version does not wait here, nor does one whose storage has no
  // FreshReads. Nothing has been allocated for either.
  if (fresh == nullptr || version.empty()) return false;
  auto p = std::make_shared<LaterRead>();
  // The callback may run at once or on another thread, before the lines below have made a later
  // answer. It touches only the guarded fields until it finds `later` set.
  const bool waits = fresh->WhenFresh(version, [p](Error err) {
    std::shared_ptr<base::http::LaterAnswer> later;
    {
      base::MutexLock l(p->mu);
      if (p->on_own_thread) return;
      // Too early to answer: the outcome is left for the setting-up thread, which picks it up when
      // it stores `later`.
      if (!p->later) {
        p->outcome = std::move(err);
        return;
      }
      later = p->later;
    }
    // Posted after the lock is released, so no work is handed on while `mu` is held.
    LaterRead::Go(p, std::move(later), std::move(err));
  });
  if (!waits) return false;
  // Asked for only once the read is known to wait. From here the response belongs to the later
  // answer, unless none could be made.
  auto later = base::http::AnswerLater(w);
  if (!later) {
    // The callback still holds `p` and may yet run. The flag makes it return without posting, so
    // that only this thread answers the request.
    base::MutexLock l(p->mu);
    p->on_own_thread = true;
    return false;
  }
  // These three must be filled before `later` is stored below: a callback that finds `later` posts
  // the read straight away, and the handler thread then uses them.
  p->scope = ScopeWithContext(scope, ctx);
  p->req = HeadOf(req);
  p->read = make_read();
  std::optional<Error> ended;
  {
    // Storing `later` and taking the outcome under one lock closes the gap. If the callback ran
    // first, its outcome is here and is posted below; if it runs afterwards, it finds `later` and
    // posts itself. With two separate locks an outcome left in between could be lost and the
    // request would go unanswered.
    base::MutexLock l(p->mu);
    p->later = later;
    ended = std::move(p->outcome);
  }
  // The test is on the optional, not on the Error in it: a wait that ended well before this point
  // must be posted too.
  if (ended) LaterRead::Go(p, std::move(later), *std::move(ended));
  // The caller must now return without touching `w`.
  return true;
}

// The rest of a GET once its object is named.
void GetNamed(const RequestScope& scope, const GetterFunc& getter, const registry::rest::SharedGetter* shared,
              internal::KeptForms& forms, const request::Context& ctx, const std::string& name,
              const base::http::ServerRequest& req, base::http::ResponseWriter& w, RequestTrace& trace) {
  ObjectPtr obj;
  std::shared_ptr<const internal::KeptForm> form;
  // Any query parameter sends the request to the getter, which decodes it. `GET .../pods/web` may
  // use kept bytes; `GET .../pods/web?export=true` may not.
  if (shared && QueryParams(req).empty()) form = forms.For(ctx, scope, req);
  if (form) {
    trace.Step("About to Get from storage");
    // True covers an answered error as well as a written object, so nothing more may be written.
    if (GetShared(*shared, ctx, name, scope, req, w, *form, &obj)) return;
  } else {
    auto [got, gerr] = getter(ctx, name, req, trace);
    if (gerr) return scope.Err(gerr, w, req);
    obj = std::move(got);
  }
  // Checked before the self link below dereferences it.
  if (!ctx.Info()) return scope.Err(ErrMissingRequestInfo(), w, req);
  // Changes the object in place, which is why GetShared hands over a copy of a stored one.
  if (Error e = SetSelfLink(*obj, *ctx.Info(), *scope.Namer)) return scope.Err(e, w, req);
  trace.Step("About to write a response");
  TransformResponseObject(ctx, scope, req, w, 200, obj);
}

// Builds the handler that both plain and options GETs use; they differ in `getter`. `shared` and
// `fresh` may be null, which turns off kept bytes and later answers. The KeptForms are made once
// here and held by pointer, so requests to this handler, and copies of it, use the same ones.
base::http::Handler GetResourceHandler(RequestScope scope, GetterFunc getter,
                                       std::shared_ptr<const registry::rest::SharedGetter> shared = nullptr,
                                       std::shared_ptr<const registry::rest::FreshReads> fresh = nullptr) {
  auto forms = std::make_shared<internal::KeptForms>();
  return [scope = std::move(scope), getter = std::move(getter), shared = std::move(shared), forms = std::move(forms),
          fresh = std::move(fresh)](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
    RequestTrace trace("Get " + req.path, scope);
    auto [nn, err] = scope.Namer->Name(req);
    if (err) return scope.Err(err, w, req);
    request::Context ctx = request::WithNamespace(scope.GetContext(req), nn.first);
    const std::string& named = nn.second;  // a name, not the binding, for the capture below
    // Captures by reference, which holds because ReadWhenFresh calls it before returning. The
    // closure it gives captures by value, since that one runs after this handler has returned. Its
    // `scope` and `req` are parameters, the kept ones of LaterRead, and hide the handler's own.
    auto later = [&]() -> LaterRead::ReadFunc {
      return [getter, shared, forms, ctx, name = named](const RequestScope& scope,
                                                            const base::http::ServerRequest& req,
                                                            base::http::ResponseWriter& w) {
        RequestTrace trace("Get " + req.path, scope);
        GetNamed(scope, getter, shared.get(), *forms, ctx, name, req, w, trace);
      };
    };
    if (ReadWhenFresh(fresh.get(), QueryValue(req, "resourceVersion"), scope, ctx, req, w, later)) return;
    GetNamed(scope, getter, shared.get(), *forms, ctx, nn.second, req, w, trace);
  };
}

// Options of the storage's own from the query; with a path parameter, the
// path's remainder after resource and name (and subresource) as its value.
Error GetRequestOptions(const base::http::ServerRequest& req, const RequestScope& scope, const ObjectPtr& into,
                        bool has_path, const std::string& path_name, bool is_subresource) {
  // A storage that takes no options passes null; that is success, and the query is not looked at.
  if (!into) return Error();
  runtime::QueryValues q = QueryParams(req);
  if (has_path) {
    auto info = scope.GetContext(req).Info();
    if (!info) return ErrMissingRequestInfo();
    // Parts begin with resource and name, then the subresource if there is one. For {"pods",
    // "web", "proxy", "a", "b"} with a subresource, the start is 3 and the value becomes "a/b".
    size_t start = is_subresource ? 3 : 2;
    std::vector<std::string> rest;
    // The size test keeps the iterator within the parts. With no remainder the parameter is still
    // set, to an empty string.
    if (info->Parts.size() > start) rest.assign(info->Parts.begin() + static_cast<std::ptrdiff_t>(start), info->Parts.end());
    // Replaces any query parameter of the same name, so the path wins over the query.
    q[path_name] = {base::strings::Join(rest, "/")};
  }
  return Error(scope.ParameterCodec->DecodeParameters(q, scope.KindGroupVersion(), into.get()));
}

// Lists; a list the watch cache serves to a form that can be spliced is
// answered here from its items' kept bytes, leaving `*result` null.
Error ListOrServeShared(const request::Context& ctx, const RequestScope& scope, const base::http::ServerRequest& req,
                        base::http::ResponseWriter& w, const rest::Lister& lister,
                        const metainternal::ListOptions& opts, RequestTrace& trace, ObjectPtr* result) {
  // A lister without this ability gives null, which leaves `form` empty and leads to the ordinary
  // List below.
  const auto* shared = dynamic_cast<const registry::rest::SharedLister*>(&lister);
  std::optional<internal::SplicedForm> form;
  if (shared) form = internal::SplicedFormFor(ctx, scope, req);
  if (!form) {
    auto [list, err] = lister.List(ctx, &opts);
    *result = std::move(list);
    trace.Step("Listing from storage done");
    return err;
  }
  auto [list, err] = shared->ListShared(ctx, &opts);
  if (err) return err;
  trace.Step("Listing from storage done");
  // A lister able to share may still answer with an ordinary list, which then takes the usual
  // path.
  if (!list.Shared) {
    *result = std::move(list.List);
    return {};
  }
  auto body = internal::EncodeSplicedList(*form, ctx, scope, req, lister, list);
  if (body.ok()) {
    internal::LetGo(list.Items);  // the body holds their bytes
    responsewriters::WriteEncoded(200, form->media_type, *std::move(body), w);
    trace.Step(fmt::format("Writing http response done ({} items)", list.Items.size()));
    return {};
  }
  // Splicing failed before anything was written, so the list can still be answered whole. The
  // items get copied first, as they are shared and the usual path works on an object of its own.
  UNICORV_V(2)("list of {} encoded whole: {}", scope.Resource.Resource, body.status().message());
  auto whole = internal::WithItemCopies(list);
  if (!whole.ok()) return Error(whole.status());
  *result = *std::move(whole);
  return {};
}

// A list's read and answer.
void ListNow(const request::Context& ctx, const RequestScope& scope, const base::http::ServerRequest& req,
             base::http::ResponseWriter& w, const rest::Lister& lister, const metainternal::ListOptions& opts,
             RequestTrace& trace) {
  trace.Step("About to List from storage");
  ObjectPtr result;
  // An error comes back before any part of the list was written, so it can still be answered as a
  // status.
  if (Error lerr = ListOrServeShared(ctx, scope, req, w, lister, opts, trace, &result)) {
    return scope.Err(lerr, w, req);
  }
  if (!result) return;  // answered from the items' kept bytes
  auto [count, serr] = SetListSelfLink(*result, ctx, req, *scope.Namer);
  if (serr) return scope.Err(serr, w, req);
  trace.Step("Self-linking done");
  // A count of zero alone does not show that the result is a list, hence the type check before its
  // items are set to an explicit empty list.
  if (count == 0 && meta::IsListType(*result)) {
    if (base::Status st = meta::SetList(*result, {}); !st.ok()) return scope.Err(Error(st), w, req);
  }
  TransformResponseObject(ctx, scope, req, w, 200, result);
  trace.Step(fmt::format("Writing http response done ({} items)", count));
}

}  // namespace

// Finds out once, when the route is built, whether the getter can also share stored objects or
// wait for a version; the casts give null when it cannot. `exporter` may be null, and an export
// request is then refused.
base::http::Handler GetResource(std::shared_ptr<const rest::Getter> getter,
                                std::shared_ptr<const rest::Exporter> exporter, RequestScope scope) {
  // `scope` is moved in the same call that builds the lambda, and the order in which arguments are
  // evaluated is not fixed, so the lambda captures a copy made beforehand.
  RequestScope s = scope;
  auto shared = std::dynamic_pointer_cast<const registry::rest::SharedGetter>(getter);
  auto fresh = std::dynamic_pointer_cast<const registry::rest::FreshReads>(getter);
  return GetResourceHandler(
      std::move(scope), [getter, exporter, s](const request::Context& ctx, const std::string& name,
                                              const base::http::ServerRequest& req,
                                              RequestTrace& trace) -> ObjectResult {
        metav1::GetOptions opts;
        runtime::QueryValues q = QueryParams(req);
        if (!q.empty()) {
          // The same query is decoded twice, first as export options, because `export` decides
          // whether the getter is used at all. Only a request that does not export is decoded
          // again as get options.
          runtime::Object export_obj = runtime::Object::From(metav1::ExportOptions{});
          if (base::Status st = metainternal::ParameterCodec().DecodeParameters(q, s.MetaGroupVersion, &export_obj);
              !st.ok()) {
            return {nullptr, BadRequest(st.message())};
          }
          const auto& export_opts = *export_obj.As<metav1::ExportOptions>();
          if (export_opts.Export) {
            if (!exporter) {
              return {nullptr, BadRequest(fmt::format("export of {} is not supported",
                                                      base::strings::Quote(s.Resource.Resource)))};
            }
            return exporter->Export(ctx, name, export_opts);
          }
          runtime::Object get_obj = runtime::Object::From(metav1::GetOptions{});
          if (base::Status st = metainternal::ParameterCodec().DecodeParameters(q, s.MetaGroupVersion, &get_obj);
              !st.ok()) {
            return {nullptr, BadRequest(st.message())};
          }
          opts = *get_obj.As<metav1::GetOptions>();
        }
        trace.Step("About to Get from storage");
        return getter->Get(ctx, name, opts);
      },
      std::move(shared), std::move(fresh));
}

// Chooses between two handlers when the route is built: a streaming getter answers with a stream,
// any other goes through GetResourceHandler. In both, NewGetOptions is called for each request, so
// that decoding fills that request's own options.
base::http::Handler GetResourceWithOptions(std::shared_ptr<const rest::GetterWithOptions> getter, RequestScope scope,
                                           bool is_subresource) {
  RequestScope s = scope;
  if (auto streaming = std::dynamic_pointer_cast<const rest::StreamingGetter>(getter)) {
    return [streaming, scope = std::move(scope), is_subresource](base::http::ServerRequest& req,
                                                                 base::http::ResponseWriter& w) {
      RequestTrace trace("Get " + req.path, scope);
      auto [nn, err] = scope.Namer->Name(req);
      if (err) return scope.Err(err, w, req);
      request::Context ctx = request::WithNamespace(scope.GetContext(req), nn.first);
      rest::OptionsSpec spec = streaming->NewGetOptions();
      trace.Step("About to process Get options");
      if (Error e = GetRequestOptions(req, scope, spec.options, spec.path_parameter, spec.path_name, is_subresource)) {
        return scope.Err(BadRequest(e), w, req);
      }
      trace.Step("About to Get from storage");
      // Opened before the Accept header is looked at, so an error from the storage is answered
      // ahead of a 406.
      auto [streamer, serr] = streaming->GetStream(ctx, nn.second, spec.options);
      if (serr) return scope.Err(serr, w, req);
      // A stream is answered in place of the object: an Accept header that
      // no serializer of the route meets still gets its 406.
      negotiation::Negotiated n;
      if (!NegotiateAnswer(scope, req, w, &n)) return;
      trace.Step("About to stream a response");
      responsewriters::StreamObject(ctx, 200, scope.KindGroupVersion(), *scope.Serializer, *streamer, w, req,
                                    scope.Serializer, scope.AllowedWebSocketOrigins);
    };
  }
  // Passes neither `shared` nor `fresh`: these reads use no kept bytes and are not put off to a
  // later answer. The lambda holds `s`, as `scope` is moved in this same call.
  return GetResourceHandler(std::move(scope), [getter, s, is_subresource](const request::Context& ctx,
                                                                          const std::string& name,
                                                                          const base::http::ServerRequest& req,
                                                                          RequestTrace& trace) {
    rest::OptionsSpec spec = getter->NewGetOptions();
    trace.Step("About to process Get options");
    if (Error e = GetRequestOptions(req, s, spec.options, spec.path_parameter, spec.path_name, is_subresource)) {
      // The type is spelled out because the lambda's return type is deduced, which a bare braced
      // list does not allow.
      return ObjectResult{nullptr, BadRequest(e)};
    }
    trace.Step("About to Get from storage");
    return getter->Get(ctx, name, spec.options);
  });
}

namespace {
// How a connect handler answers with an API object or error.
class ScopeResponder final : public rest::Responder {
 public:
  // Holds references only, so Object and Error may be called just while the handler's scope,
  // request and writer live. Code that reports an error after that must take Keep's function
  // beforehand.
  ScopeResponder(const RequestScope& scope, base::http::ServerRequest& req, base::http::ResponseWriter& w)
      : scope_(scope), req_(req), w_(w) {}
  void Object(int code, const ObjectPtr& obj) override {
    responsewriters::WriteObject(scope_.GetContext(req_), code, scope_.KindGroupVersion(), *scope_.Serializer, *obj,
                                 w_, req_);
  }
  void Error(const rest::Error& err) override { scope_.Err(err, w_, req_); }
  KeptError Keep() override {
    // What the error's negotiation reads of the request; the request is gone by then.
    auto asked = std::make_shared<base::http::ServerRequest>();
    // Copies the header part and the few fields around it, not the body.
    asked->msg.base() = req_.msg.base();
    asked->conn = req_.conn;
    asked->path = req_.path;
    asked->raw_query = req_.raw_query;
    asked->gone = req_.gone;
    // Made now, while the request is there to make it from. The returned function owns all it
    // reads and is given only the writer and the error when called.
    auto ctx = std::make_shared<const request::Context>(scope_.GetContext(req_));
    auto scope = std::make_shared<const RequestScope>(scope_);
    return [asked, ctx, scope](base::http::ResponseWriter& w, const rest::Error& err) {
      responsewriters::ErrorNegotiated(ctx.get(), err, *scope->Serializer, scope->KindGroupVersion(), w, *asked,
                                       scope.get());
    };
  }

 private:
  const RequestScope& scope_;
  base::http::ServerRequest& req_;
  base::http::ResponseWriter& w_;
};
}  // namespace

// Runs admission, asks the connecter for a handler, and then runs that handler on the same
// request. The order matters: a refused connect must not reach the connecter.
base::http::Handler ConnectResource(std::shared_ptr<const rest::Connecter> connecter, RequestScope scope,
                                    AdmissionPtr admit, std::string rest_path, bool is_subresource) {
  return [connecter, scope = std::move(scope), admit, rest_path, is_subresource](base::http::ServerRequest& req,
                                                                                 base::http::ResponseWriter& w) {
    auto [nn, err] = scope.Namer->Name(req);
    if (err) return scope.Err(err, w, req);
    std::string ns = nn.first, name = nn.second;  // plain names: lambdas capture them
    request::Context ctx = request::WithNamespace(scope.GetContext(req), ns);
    rest::OptionsSpec spec = connecter->NewConnectOptions();
    if (Error e = GetRequestOptions(req, scope, spec.options, spec.path_parameter, spec.path_name, is_subresource)) {
      return scope.Err(BadRequest(e), w, req);
    }
    if (admit && admit->Handles(admission::Operation::kConnect)) {
      rest::ConnectRequest cr;
      cr.Name = name;
      // Admission gets the options inside a ConnectRequest made for it; the connecter below is
      // given `spec.options` itself.
      if (spec.options) cr.Options = *spec.options;
      cr.ResourcePath = rest_path;
      admission::AttributesRecord a(scope.Kind, ns, name, scope.Resource, scope.Subresource,
                                    admission::Operation::kConnect,
                                    std::make_shared<runtime::Object>(runtime::Object::From(std::move(cr))), nullptr,
                                    ctx.User());
      if (Error e = admit->Admit(ctx, a)) return scope.Err(e, w, req);
    }
    auto responder = std::make_shared<ScopeResponder>(scope, req, w);
    auto [handler, cerr] = connecter->Connect(ctx, name, spec.options, responder);
    if (cerr) return scope.Err(cerr, w, req);
    // Runs within this call, so the references the responder holds are still good while it works.
    handler(req, w);
  };
}

// Serves list and watch from one handler, since the query decides between them unless
// `force_watch` is set. Both share the decoding and the selector work; a watch then stays in
// ServeWatch, while a list is read now or later.
base::http::Handler ListResource(std::shared_ptr<const rest::Lister> lister,
                                 std::shared_ptr<const rest::Watcher> watcher, RequestScope scope, bool force_watch,
                                 base::clock::Duration min_request_timeout) {
  return [lister, watcher, scope = std::move(scope), force_watch, min_request_timeout](
             base::http::ServerRequest& req, base::http::ResponseWriter& w) {
    // Starts unarmed: a watch is meant to last, and its length says nothing about a slow list.
    // Only a list read on this thread arms it, further down.
    RequestTrace trace("List " + req.path, scope, false);
    auto ns_result = scope.Namer->Namespace(req);
    std::string ns = ns_result.first;
    Error nserr = ns_result.second;
    if (nserr) return scope.Err(nserr, w, req);
    std::string name;
    // Failing to find a name is no error here, as a request for a whole collection has none;
    // `name` then stays empty.
    if (auto [nn, err] = scope.Namer->Name(req); !err) name = nn.second;
    request::Context ctx = request::WithNamespace(scope.GetContext(req), ns);

    runtime::Object opts_obj = runtime::Object::From(metainternal::ListOptions{});
    if (base::Status st = metainternal::ParameterCodec().DecodeParameters(QueryParams(req), scope.MetaGroupVersion,
                                                                          &opts_obj);
        !st.ok()) {
      return scope.Err(BadRequest(st.message()), w, req);
    }
    auto& opts = *opts_obj.As<metainternal::ListOptions>();
    // The options read an empty "watch" value as true, the request
    // information as a list: the request was authorized, limited and timed
    // as what its request information says, so that decides.
    opts.Watch = opts.Watch && request::WatchRequested(req.raw_query);
    // Labels are converted from the request's version before the storage sees them. A label the
    // conversion refuses gives a bad request.
    if (opts.FieldSelector) {
      std::string gv = scope.KindGroupVersion().String();
      auto t = opts.FieldSelector->Transform([&](const std::string& label, const std::string& value) {
        return scope.Convertor->ConvertFieldLabel(gv, scope.Kind.Kind, label, value);
      });
      if (!t.ok()) return scope.Err(BadRequest(t.status().message()), w, req);
      opts.FieldSelector = std::move(*t);
    }
    if (!name.empty()) {
      if (opts.FieldSelector && !opts.FieldSelector->Empty()) {
        return scope.Err(BadRequest("both a name and a field selector provided; please provide one or the other."),
                         w, req);
      }
      // One named object is read as a selection: the name "web" becomes the selector
      // metadata.name=web, so the storage needs no separate path for it.
      opts.FieldSelector = machinery::fields::Selector::HasTerm("metadata.name", name);
    }

    if (opts.Watch || force_watch) {
      if (!watcher) {
        return scope.Err(apierrors::ToError(apierrors::NewMethodNotSupported(
                             {scope.Resource.Group, scope.Resource.Resource}, "watch")),
                         w, req);
      }
      base::clock::Duration timeout{0};
      // Zero or negative seconds count as not given and leave the timeout to the default below.
      if (opts.TimeoutSeconds && *opts.TimeoutSeconds > 0) {
        // Seconds past what the clock's durations hold would wrap around.
        timeout = base::clock::HeldSeconds(*opts.TimeoutSeconds);
      }
      // Spreads the ends of watches that started together. With a minimum of 1800 s and r = 0.25
      // the timeout is 2250 s; it stays below twice the minimum. A minimum of zero leaves the
      // timeout at zero.
      if (timeout <= base::clock::Duration::zero() && min_request_timeout > base::clock::Duration::zero()) {
        // A double holds integers up to 2^53 exactly, so a draw below kSteps is not rounded up and
        // r stays under 1.
        constexpr int64_t kSteps = int64_t{1} << 53;
        double r = static_cast<double>(machinery::util::rand::Intn(kSteps)) / static_cast<double>(kSteps);
        timeout = std::chrono::duration_cast<base::clock::Duration>(min_request_timeout * (1 + r));
      }
      UNICORV_V(2)("Starting watch for {}, rv={} labels={} fields={} timeout={}", req.path, opts.ResourceVersion,
                   opts.LabelSelector ? opts.LabelSelector->String() : "",
                   opts.FieldSelector ? opts.FieldSelector->String() : "",
                   metav1::Duration{std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count()}.String());
      auto [watch, werr] = watcher->Watch(ctx, &opts);
      if (werr) return scope.Err(werr, w, req);
      ServeWatch(watch, scope, req, w, timeout);
      return;
    }

    // A plain pointer is enough, as it is used only during this call; the closure below holds the
    // lister itself for a later read.
    auto fresh = dynamic_cast<const registry::rest::FreshReads*>(lister.get());
    auto later = [&]() -> LaterRead::ReadFunc {
      // `opts` lives in an object on this stack, so a later read needs its own copy. Behind a
      // shared pointer, that copy is made once however often the closure is copied.
      return [lister, ctx, kept = std::make_shared<const metainternal::ListOptions>(opts)](
                 const RequestScope& scope, const base::http::ServerRequest& req, base::http::ResponseWriter& w) {
        RequestTrace trace("List " + req.path, scope);
        ListNow(ctx, scope, req, w, *lister, *kept, trace);
      };
    };
    if (ReadWhenFresh(fresh, opts.ResourceVersion, scope, ctx, req, w, later)) return;
    // Reached only when the list is read here; a later read makes its own trace.
    trace.Arm();
    ListNow(ctx, scope, req, w, *lister, opts, trace);
  };
}

}  // namespace unicorv::server::endpoints::handlers
