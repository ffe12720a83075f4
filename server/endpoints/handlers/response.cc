/*
 * Turns a handler's result into the single answer the client gets. TransformResponseObject
 * negotiates first, then either hands the result unchanged to WriteObject or builds a metadata or
 * table form from it and passes that to WriteMetaForm. These forms are encoded with the codecs of
 * MetaCodecs instead of the route's own serializer, so they are negotiated a second time against
 * them. Nothing is written until a form is complete, which lets a failure halfway through still be
 * answered as an error, and each path returns right after its one write.
 */
#include "server/endpoints/handlers/response.h"

#include <fmt/format.h>

#include "base/strings/quote.h"
#include "machinery/api/errors/errors.h"
#include "machinery/api/meta/accessor.h"
#include "machinery/apis/meta/internalversion/types.h"
#include "machinery/apis/meta/v1alpha1/types.h"
#include "server/endpoints/handlers/negotiation/negotiate.h"
#include "server/endpoints/handlers/responsewriters/writers.h"

namespace unicorv::server::endpoints::handlers {

namespace apierrors = machinery::api::errors;
namespace meta = machinery::api::meta;
namespace v1alpha1 = machinery::apis::meta::v1alpha1;
namespace rw = responsewriters;

namespace {

constexpr char kMetaGroup[] = "meta.cvz.internal";
constexpr char kMetaVersion[] = "v1alpha1";
constexpr char kMetaAPIVersion[] = "meta.cvz.internal/v1alpha1";

// A form that does not fit the result.
class NotAcceptableError final : public apierrors::APIStatus, public machinery::util::errors::ErrorValue {
 public:
  // ErrorToAPIStatus finds this type by a cast to APIStatus and takes Status() as it is, so the
  // 406 set there is kept whatever code() says.
  explicit NotAcceptableError(std::string m) : message_(std::move(m)) {}
  std::string Error() const override { return message_; }
  std::string Text() const override { return message_; }
  base::Code code() const override { return base::Code::kInvalidArgument; }
  metav1::Status Status() const override {
    metav1::Status s;
    s.Status_ = "Failure";
    s.Code = 406;
    s.Reason = "NotAcceptable";
    s.Message = message_;
    return s;
  }

 private:
  std::string message_;
};

Error NotAcceptable(std::string m) { return Error(std::make_shared<const NotAcceptableError>(std::move(m))); }

// Builds the metadata-only form of one object, for single results, list items and table rows
// alike. The type is set after the conversion, so the answer names the partial form and not the
// kind of the source object. An object the accessor refuses gives its status back to the caller,
// which must answer with it.
base::Result<v1alpha1::PartialObjectMetadata> PartialOf(runtime::Object& obj) {
  auto m = meta::Accessor(obj);
  if (!m.ok()) return m.status();
  v1alpha1::PartialObjectMetadata p = v1alpha1::AsPartialObjectMetadata(**m);
  p.TypeMeta.APIVersion = kMetaAPIVersion;
  p.TypeMeta.Kind = "PartialObjectMetadata";
  return p;
}

// Negotiates again because a serializer picked from the route's codecs belongs to those, while the
// encoder here must come from MetaCodecs. An Accept header these codecs cannot meet goes to
// scope.Err, and then `code` and `obj` are not used.
void WriteMetaForm(const RequestScope& scope, const base::http::ServerRequest& req, base::http::ResponseWriter& w,
                   int code, const runtime::Object& obj) {
  const auto& codecs = MetaCodecs();
  negotiation::Negotiated n = negotiation::NegotiateOutputMediaType(req, codecs, scope);
  if (n.err) {
    scope.Err(n.err, w, req);
    return;
  }
  auto encoder =
      codecs.EncoderForVersion(n.info.Serializer, std::make_shared<runtime::GroupVersion>(kMetaGroup, kMetaVersion));
  rw::SerializeObject(n.info.MediaType, *encoder, w, req, code, obj);
}

}  // namespace

const runtime::serializer::CodecFactory& MetaCodecs() {
  // Made on first use, which the language guards against concurrent callers, and never deleted, so
  // the returned reference stays valid even while other statics are destroyed at exit.
  static const auto* f = new runtime::serializer::CodecFactory(&machinery::apis::meta::internalversion::Scheme());
  return *f;
}

bool NegotiateAnswer(const RequestScope& scope, const base::http::ServerRequest& req, base::http::ResponseWriter& w,
                     negotiation::Negotiated* out) {
  *out = negotiation::NegotiateOutputMediaType(req, *scope.Serializer, scope);
  // True means nothing has been written and the caller still owes the answer; false means the
  // answer is out and the caller must return without touching `w`.
  if (!out->err) return true;
  metav1::Status st = rw::ErrorToAPIStatus(out->err);
  rw::WriteRawJSON(st.Code, runtime::Object::From(st), w);
  return false;
}

void TransformResponseObject(const request::Context& ctx, const RequestScope& scope,
                             const base::http::ServerRequest& req, base::http::ResponseWriter& w, int code,
                             const ObjectPtr& result) {
  negotiation::Negotiated n;
  if (!NegotiateAnswer(scope, req, w, &n)) return;
  // Without a requested conversion the object goes out in the scope's own version. WriteObject
  // does its own negotiation, so `n` serves only to choose the branch here.
  if (!n.options.Convert) {
    rw::WriteObject(ctx, code, scope.KindGroupVersion(), *scope.Serializer, *result, w, req);
    return;
  }
  const GroupVersionKind& to = *n.options.Convert;
  // Group and version must both match. A "Table" asked for in another group or version passes by
  // all the branches below and ends in the 406 at the bottom.
  bool meta_form = to.Group == kMetaGroup && to.Version == kMetaVersion;
  // `result` is dereferenced without a check, so callers must pass an object.
  runtime::Object& obj = *result;
  if (meta_form && to.Kind == "PartialObjectMetadata") {
    if (meta::IsListType(obj)) {
      scope.Err(NotAcceptable(fmt::format(
                    "you requested PartialObjectMetadata, but the requested object is a list ({})", obj.TypeName())),
                w, req);
      return;
    }
    auto p = PartialOf(obj);
    if (!p.ok()) return scope.Err(Error(p.status()), w, req);
    WriteMetaForm(scope, req, w, code, runtime::Object::From(*p));
    return;
  }
  if (meta_form && to.Kind == "PartialObjectMetadataList") {
    if (!meta::IsListType(obj)) {
      scope.Err(NotAcceptable(fmt::format(
                    "you requested PartialObjectMetadataList, but the requested object is not a list ({})",
                    obj.TypeName())),
                w, req);
      return;
    }
    auto items = meta::ExtractList(obj);
    if (!items.ok()) return scope.Err(Error(items.status()), w, req);
    v1alpha1::PartialObjectMetadataList list;
    for (const ObjectPtr& item : *items) {
      // One missing or unreadable item fails the whole list: the items are gathered in `list`
      // first, so no shortened list reaches the client.
      if (!item) return scope.Err(Error(base::Internal("list item without an object")), w, req);
      auto p = PartialOf(*item);
      if (!p.ok()) return scope.Err(Error(p.status()), w, req);
      list.Items.push_back(std::move(*p));
    }
    WriteMetaForm(scope, req, w, code, runtime::Object::From(std::move(list)));
    return;
  }
  // A scope without a TableConvertor skips this branch, and its Table requests fall through to the
  // final 406.
  if (meta_form && to.Kind == "Table" && scope.TableConvertor) {
    v1alpha1::TableOptions opts;
    runtime::Object opts_obj = runtime::Object::From(opts);
    runtime::QueryValues q = QueryParams(req);
    // The query is decoded before the conversion, so bad parameters are answered without building
    // a table.
    if (base::Status st = machinery::apis::meta::internalversion::ParameterCodec().DecodeParameters(
            q, runtime::GroupVersion(kMetaGroup, kMetaVersion), &opts_obj);
        !st.ok()) {
      return scope.Err(Error(st), w, req);
    }
    auto opts_ptr = std::make_shared<runtime::Object>(std::move(opts_obj));
    auto [table, err] = scope.TableConvertor->ConvertToTable(ctx, result, opts_ptr);
    if (err) return scope.Err(err, w, req);
    // Read back from the decoded object, since `opts` only supplied its starting value.
    std::string include = opts_ptr->As<v1alpha1::TableOptions>()->IncludeObject;
    for (v1alpha1::TableRow& row : table.Rows) {
      if (include == v1alpha1::kIncludeObject) {
        if (!row.Object.Object.empty()) {
          // Full row objects are converted to the same version an unconverted answer would use, so
          // clients see one version either way. Rows without an object are left as they are.
          auto converted = scope.Convertor->ConvertToVersion(std::make_shared<runtime::Object>(row.Object.Object),
                                                             scope.KindGroupVersion());
          if (!converted.ok()) return scope.Err(Error(converted.status()), w, req);
          row.Object.Object = **converted;
        }
      } else if (include == v1alpha1::kIncludeMetadata || include.empty()) {
        if (!row.Object.Object.empty()) {
          auto p = PartialOf(row.Object.Object);
          if (!p.ok()) return scope.Err(Error(p.status()), w, req);
          row.Object.Object = runtime::Object::From(*p);
        }
      } else if (include == v1alpha1::kIncludeNone) {
        row.Object = {};
      } else {
        return scope.Err(BadRequest("unrecognized includeObject value: " + base::strings::Quote(include)), w, req);
      }
    }
    WriteMetaForm(scope, req, w, code, runtime::Object::From(std::move(table)));
    return;
  }
  // Only a restriction that allows more than these forms gets here.
  metav1::Status st =
      rw::ErrorToAPIStatus(negotiation::NewNotAcceptableError(negotiation::MediaTypesForSerializer(MetaCodecs()).first));
  // Written as plain JSON without another negotiation, since the requested form has just been
  // refused.
  rw::WriteRawJSON(st.Code, runtime::Object::From(st), w);
}

}  // namespace unicorv::server::endpoints::handlers
