// PATCH.
#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/api/errors/errors.h"
#include "machinery/api/meta/accessor.h"
#include "machinery/conversion/unstructured/converter.h"
#include "machinery/runtime/codec.h"
#include "machinery/util/strategicpatch/patch.h"
#include "server/admission/attributes.h"
#include "server/admission/retried.h"
#include "server/apis/audit/types.h"
#include "machinery/runtime/types.h"
#include "server/endpoints/handlers/handlers.h"
#include "server/endpoints/handlers/patch_apply.h"
#include "server/endpoints/handlers/response.h"
#include "server/endpoints/handlers/updated.h"
#include "server/registry/rest/update.h"

namespace unicorv::server::endpoints::handlers {

namespace apierrors = machinery::api::errors;
namespace meta = machinery::api::meta;
namespace reflect = machinery::reflect;
namespace sp = machinery::util::strategicpatch;
using reflect::ValueMap;

namespace {

// Everything one PATCH request needs; the state fields are touched only on
// the storage worker's thread.
struct Patching {
  RequestScope scope;
  std::shared_ptr<const rest::Updater> patcher;
  std::string ns, name, patch_type, patch;
  const reflect::TypeInfo* schema = nullptr;  // the versioned record type
  std::shared_ptr<const runtime::Encoder> encoder;
  std::shared_ptr<const runtime::Decoder> decoder;

  // The state of the first successful pass, kept for the whole request. JSON and merge patches
  // fill the two texts, a strategic patch fills first_stored_map instead; with none of them set,
  // Apply runs a first pass.
  std::optional<std::string> first_stored_json, first_patched_json;
  std::optional<ValueMap> first_stored_map;
  // Used only in the text of a conflict message.
  std::string first_rv;
  std::optional<ValueMap> cached_patch;
  // The conflict the storage reported for the previous attempt. LaterPass returns it in preference
  // to one of its own making.
  Error last_conflict;

  runtime::GroupVersion Internal() const { return {scope.Kind.Group, runtime::kAPIVersionInternal}; }

  base::Result<ValueMap> ToMap(const runtime::Object& obj) const {
    ValueMap m;
    UNICORV_RETURN_IF_ERROR(
        machinery::conversion::unstructured::DefaultConverter().ToUnstructured(obj.type(), obj.record(), &m));
    return m;
  }

  // The user's patch as a strategic patch map, fresh on every call.
  base::Result<ValueMap> UserPatch() {
    // A strategic patch already has the needed form, so its text is simply parsed again.
    if (patch_type == kStrategicMergePatchType) return PatchMap(patch);
    // JSON and merge patches are restated as the difference they made in the first pass. A JSON
    // patch that replaced spec.x 1 by 2 becomes {"spec":{"x":2}}. The original operations are
    // therefore not run again in later passes. Both texts are fixed by then, so the difference is
    // computed once.
    if (!cached_patch) {
      UNICORV_ASSIGN_OR_RETURN(cached_patch, [&]() -> base::Result<ValueMap> {
        UNICORV_ASSIGN_OR_RETURN(std::string p, sp::CreateTwoWayMergePatch(*first_stored_json, *first_patched_json, schema));
        return PatchMap(p);
      }());
    }
    // Returns a copy, so a caller may change its map without touching the cached one.
    return *cached_patch;
  }

  // The patched map as the versioned object, defaulted, then internal.
  ObjectResult FromMap(const ValueMap& current, const ValueMap& user) const {
    auto versioned = scope.Creater->New(scope.Kind);
    if (!versioned.ok()) return {nullptr, Error(versioned.status())};
    if (Error e = ApplyPatchToObject(*scope.Defaulter, current, user, **versioned, schema)) return {nullptr, e};
    return Internalized(*versioned);
  }

  ObjectResult Internalized(const ObjectPtr& versioned) const {
    auto internal = scope.UnsafeConvertor->ConvertToVersion(versioned, Internal());
    if (!internal.ok()) return {nullptr, Error(internal.status())};
    return {*internal, Error()};
  }

  ObjectResult FirstPass(const ObjectPtr& current) {
    // These two types work on encoded text: the current object is encoded in the request's
    // version, patched as JSON and decoded into obj in the internal version.
    if (patch_type == kJSONPatchType || patch_type == kMergePatchType) {
      ObjectPtr obj = patcher->New();
      auto [current_json, patched, err] = PatchObjectJSON(patch_type, *encoder, *decoder, *current, patch, obj,
                                                          schema, scope.MaxRequestBodyBytes);
      if (err) return {nullptr, err};
      // Stored only once the patch has succeeded. After a failure both stay empty, and a further
      // call starts over as a first pass.
      first_stored_json = std::move(current_json);
      first_patched_json = std::move(patched);
      return {obj, Error()};
    }
    // The schema describes the versioned type, so the internal object has to be converted before a
    // strategic patch can be applied to it.
    auto versioned = scope.UnsafeConvertor->ConvertToVersion(current, scope.KindGroupVersion());
    if (!versioned.ok()) return {nullptr, Error(versioned.status())};
    auto into = scope.Creater->New(scope.Kind);
    if (!into.ok()) return {nullptr, Error(into.status())};
    ValueMap stored;
    if (Error e = StrategicPatchObject(*scope.Defaulter, **versioned, patch, **into, schema, &stored)) {
      return {nullptr, e};
    }
    ObjectResult r = Internalized(*into);
    if (r.second) return r;
    // Kept last, when the conversion back has succeeded too, so that a failed pass leaves no first
    // state behind.
    first_stored_map = std::move(stored);
    return r;
  }

  // Merges the user's patch with what others changed since the first pass. If the first state was
  // {a:1, b:1} and the stored one is now {a:3, b:1}, the others' change is {a:3}; a user patch
  // {b:2} does not touch it and gives {a:3, b:2}, while {a:5} is a conflict.
  ObjectResult LaterPass(const ObjectPtr& current, const std::string& current_rv) {
    auto versioned = scope.UnsafeConvertor->ConvertToVersion(current, scope.KindGroupVersion());
    if (!versioned.ok()) return {nullptr, Error(versioned.status())};
    auto stored = ToMap(**versioned);
    if (!stored.ok()) return {nullptr, Error(stored.status())};
    // A placeholder, as the result type needs some value; both branches below overwrite it.
    base::Result<ValueMap> changed = base::Internal("unset");
    if (first_stored_map) {
      changed = sp::CreateTwoWayMergeMapPatch(*first_stored_map, *stored, schema);
    } else {
      // Encoded with the encoder of the first pass, so that the two texts differ only where the
      // object does.
      std::string stored_json;
      if (base::Status st = encoder->Encode(*current, &stored_json); !st.ok()) return {nullptr, Error(st)};
      auto p = sp::CreateTwoWayMergePatch(*first_stored_json, stored_json, schema);
      changed = p.ok() ? PatchMap(*p) : base::Result<ValueMap>(p.status());
    }
    if (!changed.ok()) return {nullptr, Error(changed.status())};
    auto user = UserPatch();
    if (!user.ok()) return {nullptr, Error(user.status())};
    auto conflict = sp::HasConflicts(reflect::Value(*user), reflect::Value(*changed));
    if (!conflict.ok()) return {nullptr, Error(conflict.status())};
    if (*conflict) {
      std::string diff1 = reflect::ValueToJson(reflect::Value(*changed)).value_or("");
      std::string diff2 = reflect::ValueToJson(reflect::Value(*user)).value_or("");
      std::string versions = fmt::format(
          "(firstResourceVersion: {}, currentResourceVersion: {}):\n diff1={}\n, diff2={}\n",
          base::strings::Quote(first_rv), base::strings::Quote(current_rv), diff1, diff2);
      // The log line has no blank before the versions; the answer does.
      UNICORV_V(4)("patchResource failed for resource {}, because there is a meaningful conflict{}", name, versions);
      // Empty when the storage calls the transform again within one update without having reported
      // a conflict; then a new conflict error carries both differences.
      if (last_conflict) return {nullptr, last_conflict};
      return {nullptr, apierrors::ToError(apierrors::NewConflict(
                           {scope.Resource.Group, scope.Resource.Resource}, name,
                           Error(base::Aborted("there is a meaningful conflict " + versions))))};
    }
    // The patch goes onto the state stored now and not onto the first result, which is what
    // preserves the others' changes.
    return FromMap(*stored, *user);
  }

  // Run as the first transform step of the update, possibly several times in one request; the
  // saved first state decides which kind of pass it is.
  ObjectResult Apply(const ObjectPtr& current) {
    auto [has, err] = HasUID(current);
    if (err) return {nullptr, err};
    // No UID means that there is no stored object. A patch only changes what exists, so this is a
    // 404 and never a create.
    if (!has) {
      return {nullptr,
              apierrors::ToError(apierrors::NewNotFound({scope.Resource.Group, scope.Resource.Resource}, name))};
    }
    std::string current_rv;
    // If the metadata cannot be read, the version just stays empty; it only feeds the conflict
    // message.
    if (auto m = meta::Accessor(*current); m.ok()) current_rv = (*m)->ResourceVersion;
    if (!first_stored_json && !first_stored_map) {
      first_rv = current_rv;
      ObjectResult r = FirstPass(current);
      if (r.second) return r;
      // A patch may rewrite metadata, so the result is held against the name and namespace of the
      // request.
      if (Error e = CheckName(*r.first, name, ns, *scope.Namer)) {
        // A store that tried a cached copy first asks again with the stored
        // state: that must be a first pass too, checked the same way.
        first_stored_json.reset();
        first_patched_json.reset();
        first_stored_map.reset();
        return {nullptr, e};
      }
      return r;
    }
    return LaterPass(current, current_rv);
  }
};

// The patch type: the Content-Type before its first ";" (unless that is its
// first character).
std::string PatchType(const base::http::ServerRequest& req) {
  auto it = req.msg.find(base::http::bh::field::content_type);
  // An empty type equals none of the supported ones, so a request without the header ends in the
  // 415 of PatchResource.
  if (it == req.msg.end()) return "";
  std::string ct(it->value().data(), it->value().size());
  size_t semi = ct.find(';');
  // With "x/y; charset=utf-8" this leaves "x/y". Case and any blanks before the ";" are kept, and
  // the caller compares exactly.
  if (semi != std::string::npos && semi != 0) ct.resize(semi);
  return ct;
}

// The patch's update, again on a conflict up to five times, each answered
// on `then`.
void PatchUpdate(std::shared_ptr<Patching> p, std::shared_ptr<const rest::UpdatedObjectInfo> info,
                 std::shared_ptr<admission::RetriedAdmission> admitted, std::shared_ptr<UpdateAdmission> later,
                 request::Context ctx, std::shared_ptr<base::Executor> then, std::function<void(ObjectResult)> done,
                 int retries) {
  // Taken before p is moved into the callback below. The reference stays good while the callback
  // holds p, which shares ownership of the updater.
  const rest::Updater& patcher = *p->patcher;
  const std::string name = p->name;
  auto updated = [p = std::move(p), info, admitted = std::move(admitted), later, ctx, then, done = std::move(done),
                  retries](rest::UpdateResult r) mutable {
    // retries starts at 0, so there are at most six attempts: the first one and five more. Each
    // uses the same Patching, which lets later attempts see the first state.
    if (apierrors::IsConflict(r.err) && retries < 5) {
      p->last_conflict = r.err;
      return PatchUpdate(std::move(p), std::move(info), std::move(admitted), std::move(later), std::move(ctx),
                         std::move(then), std::move(done), retries + 1);
    }
    // Reached once, with the final outcome; attempts that are tried again do not revert the
    // admission in between. admitted is null when no update admission applies.
    RevertRefusedUpdate(admitted, ctx, r.err);
    done(ObjectResult{r.object, r.err});
  };
  if (later) return later->Update(patcher, ctx, name, info, then, std::move(updated));
  patcher.UpdateAsync(ctx, name, info, then, std::move(updated));
}

}  // namespace

// The returned handler keeps convertor as a plain pointer, so the convertor must outlive it;
// patcher and admit are shared.
base::http::Handler PatchResource(std::shared_ptr<const rest::Updater> patcher, RequestScope scope,
                                  AdmissionPtr admit, const runtime::ObjectConvertor* convertor) {
  return [patcher, scope = std::move(scope), admit, convertor](base::http::ServerRequest& req,
                                                               base::http::ResponseWriter& w) {
    auto timeout = ParseTimeout(QueryValue(req, "timeout"));
    auto [nn, nerr] = scope.Namer->Name(req);
    if (nerr) return scope.Err(nerr, w, req);
    std::string ns = nn.first, name = nn.second;  // plain names: lambdas capture them
    request::Context ctx = request::WithNamespace(scope.GetContext(req), ns);
    // An empty object is converted just to learn the versioned record type, which becomes the
    // schema for merging.
    auto versioned = convertor->ConvertToVersion(patcher->New(), scope.KindGroupVersion());
    if (!versioned.ok()) return scope.Err(Error(versioned.status()), w, req);
    std::string type = PatchType(req);
    // Checked before the body is read, so an unsupported type is refused without reading it.
    if (type != kJSONPatchType && type != kMergePatchType && type != kStrategicMergePatchType) {
      return scope.Err(
          negotiation::NewUnsupportedMediaTypeError({kJSONPatchType, kMergePatchType, kStrategicMergePatchType}), w,
          req);
    }
    auto [body, berr] = ReadBody(req, scope.MaxRequestBodyBytes);
    if (berr) return scope.Err(berr, w, req);
    // Only these two audit levels record the request's body. The bytes are copied here, since the
    // body itself is moved into p->patch further down.
    if (auto* ev = ctx.AuditEvent().get();
        ev && (ev->Level == apis::audit::kLevelRequest || ev->Level == apis::audit::kLevelRequestResponse)) {
      runtime::Unknown raw;
      raw.Raw = reflect::Bytes(body);
      raw.ContentType = "application/json";
      ev->RequestObject = std::move(raw);
    }
    auto [json, found] = runtime::SerializerInfoForMediaType(scope.Serializer->SupportedMediaTypes(), "application/json");
    // Being found is not enough: the patch code works on JSON text, so the entry must be the JSON
    // one itself.
    if (!found || json.MediaType != "application/json") {
      return scope.Err(Error(base::Internal("no serializer defined for JSON")), w, req);
    }
    auto p = std::make_shared<Patching>();
    p->scope = scope;
    p->patcher = patcher;
    p->ns = ns;
    p->name = name;
    p->patch_type = type;
    p->patch = std::move(body);
    p->schema = (*versioned)->type();
    // The encoder writes the request's version and the decoder below yields the internal one, the
    // two ends FirstPass needs for JSON and merge patches.
    p->encoder = scope.Serializer->EncoderForVersion(json.Serializer,
                                                     std::make_shared<runtime::GroupVersion>(scope.KindGroupVersion()));
    p->decoder = scope.Serializer->DecoderToVersion(json.Serializer, std::make_shared<runtime::GroupVersion>(p->Internal()));

    std::vector<rest::TransformFunc> steps;
    // The patch must be the first step: it ignores the object passed along and works on the stored
    // one, and the admission step added after it then sees the patched object.
    steps.push_back([p](const rest::Context&, const ObjectPtr&, const ObjectPtr& old) { return p->Apply(old); });
    std::shared_ptr<admission::RetriedAdmission> admitted;
    std::shared_ptr<UpdateAdmission> later;
    if (admit && admit->Handles(admission::Operation::kUpdate)) {
      // One wrapper serves all attempts of the request, as PatchUpdate passes it on at each retry.
      admitted = std::make_shared<admission::RetriedAdmission>(admit);
      later = UpdateAdmission::New(admitted, scope, ns, name);
      // When there is an UpdateAdmission, its step goes in here and PatchUpdate also runs the
      // update through that same object; otherwise a plain admission step is enough.
      steps.push_back(later ? later->Step() : AdmitUpdate(admitted, scope, ns, name));
    }
    // There is no new object to start from, hence the null: the first step produces it from the
    // stored state.
    std::shared_ptr<const rest::UpdatedObjectInfo> info =
        rest::DefaultUpdatedObjectInfo(nullptr, scope.Copier, std::move(steps));
    // A patch has never logged its steps.
    RequestTrace trace("Patch " + req.path, scope, false);
    // The retries all run under the one bounded context handed to the callback, so a further
    // attempt does not start a context of its own.
    RunWrite(
        w, req, scope, ctx, timeout, trace, "",
        [p, info, admitted, later](const request::Context& bounded, const RequestScope&,
                                   std::shared_ptr<base::Executor> then, std::function<void(ObjectResult)> done) {
          PatchUpdate(p, info, admitted, later, bounded, std::move(then), std::move(done), 0);
        },
        [](const request::Context& ctx, const RequestScope& scope, const base::http::ServerRequest& req,
           base::http::ResponseWriter& w, RequestTrace& trace, const ObjectPtr& result) {
          // The code is fixed at 200 because a patch cannot create an object.
          AnswerUpdated(ctx, scope, req, w, trace, result, 200);
        });
  };
}

}  // namespace unicorv::server::endpoints::handlers
