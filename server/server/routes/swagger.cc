/*
 * Builds Swagger 1.2 JSON from the web services registered in a container. InstallSwagger walks
 * those services, has APIDeclaration render a document for each root path it accepts, and adds
 * routes whose handlers return the stored text; a last route returns the listing that names those
 * roots. Inside APIDeclaration one Declaration object turns reflected types into schemas and
 * gathers the models they refer to, so the models can be taken out only after the routes are
 * rendered. The values of a document come from its own allocator, so Json must run while that
 * document lives.
 */
#include "server/server/routes/swagger.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <map>
#include <memory>
#include <set>

#include "machinery/openapi/openapi.h"
#include "machinery/reflect/type.h"
#include "server/server/openapi/service.h"
#include "server/server/routes/routes.h"

namespace unicorv::server::server::routes {
namespace {

namespace reflect = machinery::reflect;
using rapidjson::Value;
using Alloc = rapidjson::Document::AllocatorType;
using webservice::Param;

// Passing the allocator makes the value copy the bytes, so a temporary such as the result of
// Name(t) is fine here. String literals handed straight to AddMember are only pointed to, which
// works because they live as long as the program.
Value Str(std::string_view s, Alloc& a) { return Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), a); }

std::string Json(const Value& v) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  v.Accept(w);
  return std::string(buf.GetString(), buf.GetSize());
}

bool Named(const reflect::TypeInfo* t) { return t->kind == reflect::Kind::kRecord || t->kind == reflect::Kind::kLeaf; }

class Declaration {
 public:
  // Both references are kept, so the config and the document that owns the allocator must outlive
  // this object.
  Declaration(const SwaggerConfig& config, Alloc& a) : config_(config), a_(a) {}

  // The result is also the key in models_: two types given the same name share one model, that of
  // whichever is described first.
  std::string Name(const reflect::TypeInfo* t) const {
    return config_.ModelName ? config_.ModelName(t) : t->name;
  }

  // "type"/"format" or "$ref" of a value of type t (records become models).
  void Describe(const reflect::TypeInfo* t, Value& out) {
    while (t->kind == reflect::Kind::kOptional) t = t->elem;
    switch (t->kind) {
      case reflect::Kind::kList: {
        out.AddMember("type", "array", a_);
        Value items(rapidjson::kObjectType);
        Describe(t->elem, items);
        out.AddMember("items", items, a_);
        return;
      }
      // The value type is not described, so a record reached only through a map gets no entry in
      // the models.
      case reflect::Kind::kMap:
        out.AddMember("type", "object", a_);
        return;
      case reflect::Kind::kLeaf:
        if (t->name == "Time" || t->name == "MicroTime") {
          out.AddMember("type", "string", a_);
          out.AddMember("format", "date-time", a_);
        } else {
          out.AddMember("type", "string", a_);
        }
        return;
      case reflect::Kind::kRecord:
        // Such a record is shown as a plain string: its fields are not walked and it gets no
        // model.
        if (t->leaf) {
          out.AddMember("type", "string", a_);
          return;
        }
        // Registering the model together with the reference keeps each "$ref" written here
        // resolvable in the final "models" object.
        Model(t);
        out.AddMember("$ref", Str(Name(t), a_), a_);
        return;
      default: {
        // Byte strings are looked up under the spelling "[]byte" instead of their kind name; the
        // remaining kinds use KindName as it is.
        auto tf = machinery::openapi::GetOpenAPITypeFormat(t->kind == reflect::Kind::kBytes ? "[]byte"
                                                                                           : reflect::KindName(t->kind));
        out.AddMember("type", Str(tf.type, a_), a_);
        if (!tf.format.empty()) out.AddMember("format", Str(tf.format, a_), a_);
      }
    }
  }

  // The type name an operation or parameter shows.
  std::string TypeText(webservice::Model t) {
    // A route that reads or writes nothing, or a response without a model, has a null type.
    if (!t) return "void";
    while (t->kind == reflect::Kind::kOptional) t = t->elem;
    if (t->kind == reflect::Kind::kRecord && !t->leaf) {
      Model(t);
      return Name(t);
    }
    // Only the outer type is returned, but Describe still registers what lies inside: for a list
    // of records the text is "array", and the element's record joins the models.
    Value v(rapidjson::kObjectType);
    Describe(t, v);
    return v.HasMember("type") ? v["type"].GetString() : Name(t);
  }

  // Call this once, after the last TypeText: AddMember moves each value out and leaves nulls in
  // models_. The models come out sorted by name, as the map holds them.
  Value TakeModels() {
    Value out(rapidjson::kObjectType);
    for (auto& [name, v] : models_) out.AddMember(Str(name, a_), v, a_);
    return out;
  }

 private:
  void Model(const reflect::TypeInfo* t) {
    std::string name = Name(t);
    // The name may belong to a finished model or to one still being built. For a record A with a
    // field that is a list of A, the inner call returns here and the field's items still get a
    // "$ref" to A.
    if (models_.contains(name)) return;
    models_.emplace(name, Value(rapidjson::kObjectType));  // before the fields: cycles end here
    Value m(rapidjson::kObjectType), props(rapidjson::kObjectType), required(rapidjson::kArrayType);
    m.AddMember("id", Str(name, a_), a_);
    for (const reflect::JsonMember& jm : t->record->json_members) {
      const reflect::Field* f = jm.field;
      // When two members carry the same JSON name the first one wins. The std::string copy
      // supplies the terminating zero that HasMember needs.
      if (f->skip_json() || jm.name.empty() || props.HasMember(std::string(jm.name).c_str())) continue;
      Value p(rapidjson::kObjectType);
      Describe(f->type(), p);
      props.AddMember(Str(jm.name, a_), p, a_);
      // A field counts as required only if it is neither omitted when empty nor optional. The name
      // is built afresh because AddMember has already taken the first copy.
      if (!f->omit_empty() && f->type()->kind != reflect::Kind::kOptional) required.PushBack(Str(jm.name, a_), a_);
    }
    if (!required.Empty()) m.AddMember("required", required, a_);
    m.AddMember("properties", props, a_);
    // Replaces the placeholder. The entry is looked up by name again, after the recursion may have
    // added other models.
    models_[name] = std::move(m);
  }

  const SwaggerConfig& config_;
  Alloc& a_;
  std::map<std::string, Value> models_;
};

// Kinds without a case of their own are reported as "query".
const char* ParamType(Param::Kind k) {
  switch (k) {
    case Param::Kind::kPath:
      return "path";
    case Param::Kind::kBody:
      return "body";
    case Param::Kind::kHeader:
      return "header";
    case Param::Kind::kForm:
      return "form";
    default:
      return "query";
  }
}

Value Strings(const std::vector<std::string>& list, Alloc& a) {
  Value v(rapidjson::kArrayType);
  for (const auto& s : list) v.PushBack(Str(s, a), a);
  return v;
}

}  // namespace

// The empty braces keep the member initializers of SwaggerConfig: its API path is set, the base
// path is empty and ModelName is unset, so records go by their own names.
SwaggerConfig DefaultSwaggerConfig() { return {}; }

std::string APIDeclaration(const SwaggerConfig& config, const webservice::WebService& ws) {
  rapidjson::Document doc(rapidjson::kObjectType);
  Alloc& a = doc.GetAllocator();
  // One instance serves all routes of the service, so a type used by several of them is written to
  // the models once.
  Declaration d(config, a);
  doc.AddMember("swaggerVersion", "1.2", a);
  doc.AddMember("apiVersion", "", a);
  doc.AddMember("basePath", Str(config.WebServicesUrl, a), a);
  doc.AddMember("resourcePath", Str(ws.RootPath(), a), a);
  Value info(rapidjson::kObjectType);
  info.AddMember("title", "", a);
  info.AddMember("description", "", a);
  doc.AddMember("info", info, a);
  // One entry per path, in the order the paths were first routed.
  std::vector<std::string> order;
  std::map<std::string, Value> ops;
  for (const auto& r : ws.Routes()) {
    // Routes that share a path become operations of one entry: GET and POST on the same path give
    // one element in "apis" with two operations.
    if (!ops.contains(r.path)) {
      order.push_back(r.path);
      ops.emplace(r.path, Value(rapidjson::kArrayType));
    }
    Value op(rapidjson::kObjectType);
    op.AddMember("type", Str(d.TypeText(r.writes), a), a);
    op.AddMember("method", Str(r.method, a), a);
    op.AddMember("summary", Str(r.doc, a), a);
    op.AddMember("nickname", Str(r.operation, a), a);
    Value params(rapidjson::kArrayType);
    for (const Param& p : r.params) {
      Value v(rapidjson::kObjectType);
      // A body parameter takes its type from what the route reads, which also registers that
      // model; other parameters show their declared data type as text.
      v.AddMember("type", Str(p.kind == Param::Kind::kBody ? d.TypeText(r.reads) : p.data_type, a), a);
      v.AddMember("paramType", Str(ParamType(p.kind), a), a);
      v.AddMember("name", Str(p.name, a), a);
      v.AddMember("description", Str(p.description, a), a);
      v.AddMember("required", p.required, a);
      v.AddMember("allowMultiple", p.allow_multiple, a);
      params.PushBack(v, a);
    }
    op.AddMember("parameters", params, a);
    Value responses(rapidjson::kArrayType);
    for (const auto& resp : r.returns) {
      Value v(rapidjson::kObjectType);
      v.AddMember("code", resp.code, a);
      v.AddMember("message", Str(resp.message, a), a);
      v.AddMember("responseModel", Str(d.TypeText(resp.model), a), a);
      responses.PushBack(v, a);
    }
    op.AddMember("responseMessages", responses, a);
    // The documented lists stand in only where the route's own list is empty, and this is decided
    // separately for each of the two.
    const auto& produces = r.produces.empty() ? r.documented_produces : r.produces;
    const auto& consumes = r.consumes.empty() ? r.documented_consumes : r.consumes;
    op.AddMember("produces", Strings(produces, a), a);
    op.AddMember("consumes", Strings(consumes, a), a);
    ops[r.path].PushBack(op, a);
  }
  Value apis(rapidjson::kArrayType);
  for (const auto& path : order) {
    Value api(rapidjson::kObjectType);
    api.AddMember("path", Str(path, a), a);
    api.AddMember("description", Str(ws.Doc(), a), a);
    // This moves the array out of the map, which works because order holds each path once.
    api.AddMember("operations", ops[path], a);
    apis.PushBack(api, a);
  }
  doc.AddMember("apis", apis, a);
  // Must follow the route loop, since the TypeText calls there are what fill the models.
  doc.AddMember("models", d.TakeModels(), a);
  return Json(doc);
}

void InstallSwagger(const SwaggerConfig& config, webservice::Container& c) {
  rapidjson::Document listing(rapidjson::kObjectType);
  Alloc& a = listing.GetAllocator();
  listing.AddMember("swaggerVersion", "1.2", a);
  Value apis(rapidjson::kArrayType);
  auto ws = std::make_shared<webservice::WebService>(config.ApiPath);
  std::set<std::string> seen;
  for (const auto& service : c.RegisteredWebServices()) {
    const std::string& root = service->RootPath();
    // The insertion is tested last, so only roots that pass the other checks are remembered, and a
    // repeated root keeps its first service. An empty root would share the path "" with the
    // listing's own route below.
    if (root.empty() || root == "/" || root == config.ApiPath || !seen.insert(root).second) continue;
    Value entry(rapidjson::kObjectType);
    entry.AddMember("path", Str(root, a), a);
    entry.AddMember("description", Str(service->Doc(), a), a);
    apis.PushBack(entry, a);
    // Kept compressed: a hundred declarations of tens of KB each, asked for seldom.
    // Where gzip fails (no memory for its state), kept as it is.
    std::string body = APIDeclaration(config, *service);
    // Taken before body may be moved from; Gunzip is given this uncompressed length later.
    const size_t size = body.size();
    auto packed = openapi::Gzip(body);
    const bool gzipped = packed.ok();
    // Held through a shared pointer so that copies of the handler share one buffer instead of
    // duplicating the text.
    auto kept = std::make_shared<const std::string>(gzipped ? std::move(*packed) : std::move(body));
    // The handler captures by value and touches neither the service nor the config, so it does not
    // depend on their lifetime. A gzipped body is unpacked anew for each request.
    ws->Add({.method = "GET",
             .path = root,
             .handler = [kept, gzipped, size](base::http::ServerRequest&, base::http::ResponseWriter& w,
                                               const webservice::PathParams&) {
               (void)w.Send(RawJSON(200, gzipped ? openapi::Gunzip(*kept, size) : *kept));
             },
             .operation = "getSwaggerDeclaration",
             .doc = "the Swagger 1.2 declaration of " + root});
  }
  listing.AddMember("apis", apis, a);
  listing.AddMember("apiVersion", "", a);
  Value info(rapidjson::kObjectType);
  info.AddMember("title", "", a);
  info.AddMember("description", "", a);
  listing.AddMember("info", info, a);
  // Serialized once; the handler keeps its own copy of the text, so the listing document may go
  // away when this function returns.
  std::string body = Json(listing);
  ws->Add({.method = "GET",
           .path = "",
           .handler = [body](base::http::ServerRequest&, base::http::ResponseWriter& w,
                             const webservice::PathParams&) { (void)w.Send(RawJSON(200, body)); },
           .operation = "getSwaggerListing",
           .doc = "the Swagger 1.2 resource listing"});
  // Added only after the loop, so the container is not changed while its services are walked, and
  // a service registered later does not appear in the listing.
  c.Add(std::move(ws));
}

}  // namespace unicorv::server::server::routes
