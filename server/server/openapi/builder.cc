/*
 * Builds a Swagger 2.0 document from web services and their routes. Builder fills the document in
 * three steps: Init writes the frame and the config defaults, BuildPaths adds the operations, and
 * Finish adds the security parts. Operations pull in the model definitions they refer to, and
 * those pull in their dependencies, so definitions holds just what the routes reach. Values are
 * allocated from the document's own allocator, and the first error ends the build.
 * BuildSwaggerSpec then sorts the paths and definitions and runs the caller's hook.
 */
#include "server/server/openapi/builder.h"

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <set>

#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/openapi/openapi.h"
#include "machinery/reflect/type.h"
#include "machinery/reflect/value.h"
#include "server/util/trie/trie.h"

namespace unicorv::server::server::openapi {
namespace {

using rapidjson::Value;
using webservice::Param;
using Alloc = rapidjson::Document::AllocatorType;
namespace reflect = machinery::reflect;

// Copies the bytes into the document's allocator, so the source string may go away afterwards.
Value Str(std::string_view s, Alloc& a) { return Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), a); }

Value StrList(const std::vector<std::string>& list, Alloc& a) {
  Value v(rapidjson::kArrayType);
  for (const auto& s : list) v.PushBack(Str(s, a), a);
  return v;
}

// The parsed document dies with this call, so its value is deep-copied into the allocator of the
// target document.
base::Result<Value> ParseInto(const std::string& json, Alloc& a) {
  rapidjson::Document d;
  d.Parse(json.data(), json.size());
  if (d.HasParseError()) return base::InvalidArgument("not a JSON value: " + json);
  return Value(d, a);
}

std::string ParamDataJSON(const Param& p) {
  return fmt::format(
      R"({{"Name":{},"Description":{},"DataType":{},"DataFormat":{},"Kind":{},"Required":{},"AllowableValues":null,"AllowMultiple":{},"DefaultValue":{}}})",
      base::strings::JSONString(p.name), base::strings::JSONString(p.description),
      base::strings::JSONString(p.data_type), base::strings::JSONString(p.data_format), static_cast<int>(p.kind),
      p.required, p.allow_multiple, base::strings::JSONString(p.default_value));
}

// Plain rendering for the error about path parameters; ParamDataJSON is the form used in the error
// about duplicates.
std::string ParamDataText(const Param& p) {
  return fmt::format("{{{} {} {} {} {} {} map[] {} {}}}", p.name, p.description, p.data_type, p.data_format,
                     static_cast<int>(p.kind), p.required, p.allow_multiple, p.default_value);
}

using ParamKey = std::pair<std::string, Param::Kind>;

// The members a Swagger 2.0 schema object has (its JSON Schema properties,
// its own, and vendor extensions); a definition's other members are not
// carried into the document.
bool IsSchemaMember(std::string_view key) {
  static const std::set<std::string_view> kMembers = {
      "id", "$ref", "$schema", "description", "type", "format", "title", "default", "maximum", "exclusiveMaximum",
      "minimum", "exclusiveMinimum", "maxLength", "minLength", "pattern", "maxItems", "minItems", "uniqueItems",
      "multipleOf", "enum", "maxProperties", "minProperties", "required", "items", "allOf", "oneOf", "anyOf", "not",
      "properties", "additionalProperties", "patternProperties", "dependencies", "additionalItems", "definitions",
      "discriminator", "readOnly", "xml", "externalDocs", "example"};
  // Extension keys such as "x-group" pass with either case of the x, whatever follows the dash.
  if (key.size() >= 2 && (key[0] == 'x' || key[0] == 'X') && key[1] == '-') return true;
  return kMembers.contains(key);
}

// Holds references to the config and the document, which must both outlive it. Call Init,
// BuildPaths and Finish in that order: the later steps rely on the members and defaults that Init
// sets.
class Builder {
 public:
  Builder(Config& config, rapidjson::Document& doc) : config_(config), doc_(doc), a_(doc.GetAllocator()) {}

  base::Status Init() {
    doc_.SetObject();
    doc_.AddMember("swagger", "2.0", a_);
    Value info(rapidjson::kObjectType);
    if (!config_.Info.Title.empty()) info.AddMember("title", Str(config_.Info.Title, a_), a_);
    if (!config_.Info.Description.empty()) info.AddMember("description", Str(config_.Info.Description, a_), a_);
    if (!config_.Info.Version.empty()) info.AddMember("version", Str(config_.Info.Version, a_), a_);
    doc_.AddMember("info", info, a_);
    doc_.AddMember("paths", Value(rapidjson::kObjectType), a_);
    doc_.AddMember("definitions", Value(rapidjson::kObjectType), a_);
    // Defaults are written into the caller's config, so they remain there after the build.
    if (!config_.GetOperationIDAndTags) {
      config_.GetOperationIDAndTags = [](const webservice::Route& r) -> base::Result<endpoints::openapi::OperationIDAndTags> {
        return endpoints::openapi::OperationIDAndTags{r.operation, {}};
      };
    }
    if (!config_.GetDefinitionName) {
      config_.GetDefinitionName = [](const std::string& name) {
        // Keeps what follows the last slash: "a/b/v1.Pod" becomes "v1.Pod", and a name without a
        // slash stays whole.
        size_t slash = name.rfind('/');
        return endpoints::openapi::DefinitionNamer::Definition{
            slash == std::string::npos ? name : name.substr(slash + 1), std::nullopt};
      };
    }
    if (config_.GetDefinitions) {
      // Has to follow the default above, because the callback goes through Ref, which calls
      // GetDefinitionName.
      definitions_ = config_.GetDefinitions([this](const std::string& canonical) { return Ref(canonical); });
    }
    return base::OkStatus();
  }

  // Emits one path item for each distinct path. Parameters shared by all its routes go on the item
  // and the rest on the operations. A path or operation ID that turns up twice is an error, even
  // across services.
  base::Status BuildPaths(const std::vector<webservice::WebServicePtr>& services) {
    util::trie::Trie ignored(config_.IgnorePrefixes);
    std::map<std::string, std::string> op_ids;
    for (const auto& ws : services) {
      // An ignored root skips the whole service; the check further down catches single paths under
      // a root that is kept.
      if (ignored.HasPrefix(ws->RootPath())) continue;
      std::vector<Value> ws_params;
      if (auto st = BuildParameters(ws->Params(), nullptr, ws_params); !st.ok()) return st;
      for (auto& [raw_path, routes] : GroupRoutesByPath(ws->Routes())) {
        std::string path = raw_path;
        // Drops the wildcard mark of a path parameter: "/proxy/{path:*}" becomes "/proxy/{path}".
        // The ignore and duplicate checks then see the trimmed form.
        if (path.ends_with(":*}")) path = path.substr(0, path.size() - 3) + "}";
        if (ignored.HasPrefix(path)) continue;
        auto common = FindCommonParameters(routes);
        if (!common.ok()) return common.status();
        Value& paths = doc_["paths"];
        if (paths.HasMember(path.c_str())) {
          return base::InvalidArgument("duplicate webservice route has been found for path: " + path);
        }
        Value item(rapidjson::kObjectType);
        std::vector<Value> item_params;
        // A deep copy for each path. Adding a value to a rapidjson array or object moves it out of
        // its source, so without the copy the second path would get nulls.
        for (const Value& p : ws_params) item_params.emplace_back(p, a_);
        // Moves the values out but leaves the keys in the map, and BuildOperation below needs just
        // the keys.
        for (auto& [key, p] : *common) item_params.push_back(std::move(p));
        SortParameters(item_params);
        std::map<std::string, Value> ops;
        for (const webservice::Route* r : routes) {
          auto op = BuildOperation(*r, *common);
          if (!op.ok()) return op.status();
          std::string id = (*op)["operationId"].GetString();
          // Checked before the method filter, so a route whose method is left out of the document
          // still claims its ID.
          if (auto it = op_ids.find(id); it != op_ids.end()) {
            return base::InvalidArgument(fmt::format("Duplicate Operation ID {} for path {} and {}.", id, it->second, path));
          }
          op_ids[id] = path;
          std::string method = r->method;
          for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          static const std::set<std::string> kMethods = {"GET", "PUT", "POST", "DELETE", "OPTIONS", "HEAD", "PATCH"};
          // A Swagger path item has no place for other methods, such as CONNECT.
          if (!kMethods.contains(method)) continue;
          ops.insert_or_assign(base::strings::ToLower(method), std::move(*op));
        }
        // The map yields the lowercase methods in byte order, so the order of the routes does not
        // show in the item.
        for (auto& [method, op] : ops) item.AddMember(Str(method, a_), op, a_);
        if (!item_params.empty()) {
          Value list(rapidjson::kArrayType);
          for (Value& p : item_params) list.PushBack(p, a_);
          item.AddMember("parameters", list, a_);
        }
        paths.AddMember(Str(path, a_), item, a_);
      }
    }
    return base::OkStatus();
  }

  base::Status Finish() {
    // Without security definitions DefaultSecurity is not written. With them, an empty default
    // becomes an empty list.
    if (!config_.SecurityDefinitions.empty()) {
      auto sd = ParseInto(config_.SecurityDefinitions, a_);
      if (!sd.ok()) return sd.status();
      doc_.AddMember("securityDefinitions", *sd, a_);
      auto sec = ParseInto(config_.DefaultSecurity.empty() ? "[]" : config_.DefaultSecurity, a_);
      if (!sec.ok()) return sec.status();
      doc_.AddMember("security", *sec, a_);
    }
    return base::OkStatus();
  }

 private:
  // The routes of each exact path, in route order.
  static std::map<std::string, std::vector<const webservice::Route*>> GroupRoutesByPath(
      const std::vector<webservice::Route>& routes) {
    std::map<std::string, std::vector<const webservice::Route*>> by_path;
    // Stores pointers into the given vector, which must outlive the map and stay unchanged while
    // it is used.
    for (const auto& r : routes) by_path[r.path].push_back(&r);
    return by_path;
  }

  std::string Ref(const std::string& canonical) {
    // Escapes the name because it becomes one segment of a JSON pointer, in which "/" and "~" have
    // meanings of their own.
    return "#/definitions/" + machinery::openapi::EscapeJsonPointer(config_.GetDefinitionName(canonical).name);
  }

  // Gives the name under which GetDefinitions lists a type. Null models, lists, maps and optionals
  // have none and yield an empty string; the config can override the name for records and leaves.
  std::string CanonicalName(webservice::Model t) const {
    if (!t) return "";
    if (t->kind == reflect::Kind::kRecord || t->kind == reflect::Kind::kLeaf) {
      return config_.CanonicalTypeName ? config_.CanonicalTypeName(t) : t->name;
    }
    if (t->kind == reflect::Kind::kList || t->kind == reflect::Kind::kMap || t->kind == reflect::Kind::kOptional) {
      return "";  // unnamed
    }
    return t->name;
  }

  // Finds the parameters, by name and kind, that all routes of one path declare. With two routes,
  // a query parameter counted twice is common and one counted once is not. A path with a single
  // route gets all its non-body parameters here.
  base::Result<std::map<ParamKey, Value>> FindCommonParameters(const std::vector<const webservice::Route*>& routes) {
    std::map<ParamKey, int> counts;
    std::map<ParamKey, const Param*> data;
    for (const webservice::Route* r : routes) {
      std::set<ParamKey> seen;
      std::string text;
      for (const Param& p : r->params) {
        ParamKey key{p.name, p.kind};
        text += ParamDataJSON(p) + "\n";
        // A repeat within one route would raise the count twice and could make a parameter look
        // common, so it is refused.
        if (!seen.insert(key).second) {
          std::vector<std::string> empties(r->params.size(), "{}");
          return base::InvalidArgument(fmt::format("duplicate parameter {} for route [{}], {}.", p.name,
                                                   base::strings::Join(empties, ","), text));
        }
        ++counts[key];
        // The last route to declare the parameter supplies its description and type.
        data[key] = &p;
      }
    }
    std::map<ParamKey, Value> out;
    for (const auto& [key, n] : counts) {
      // Body parameters stay on the operation, since their schema comes from the model that route
      // reads.
      if (n != static_cast<int>(routes.size()) || key.second == Param::Kind::kBody) continue;
      auto p = BuildParameter(*data[key], nullptr);
      if (!p.ok()) return p.status();
      out.emplace(key, std::move(*p));
    }
    return out;
  }

  // Builds one operation, leaving out parameters that are in common. As a side effect, ToSchema
  // adds the definitions of the models it meets to the document.
  base::Result<Value> BuildOperation(const webservice::Route& r, const std::map<ParamKey, Value>& common) {
    Value op(rapidjson::kObjectType);
    op.AddMember("description", Str(r.doc, a_), a_);
    // The documented lists stand in just when the route declares no media types of its own.
    const auto& consumes = r.consumes.empty() ? r.documented_consumes : r.consumes;
    const auto& produces = r.produces.empty() ? r.documented_produces : r.produces;
    if (!consumes.empty()) op.AddMember("consumes", StrList(consumes, a_), a_);
    if (!produces.empty()) op.AddMember("produces", StrList(produces, a_), a_);
    if (!config_.ProtocolList.empty()) op.AddMember("schemes", StrList(config_.ProtocolList, a_), a_);
    auto id = config_.GetOperationIDAndTags(r);
    if (!id.ok()) return id.status();
    if (!id->tags.empty()) op.AddMember("tags", StrList(id->tags, a_), a_);
    op.AddMember("operationId", Str(id->id, a_), a_);

    Value responses(rapidjson::kObjectType);
    std::map<int, Value> codes;
    for (const auto& resp : r.returns) {
      auto v = BuildResponse(resp.model, resp.message);
      if (!v.ok()) return v.status();
      // When a route declares the same code twice, the later entry wins.
      codes.insert_or_assign(resp.code, std::move(*v));
    }
    // The written model counts as a 200 response just when the route declares no responses at all.
    if (codes.empty() && r.writes) {
      auto v = BuildResponse(r.writes, "OK");
      if (!v.ok()) return v.status();
      codes.emplace(200, std::move(*v));
    }
    for (const auto& [code, json] : config_.CommonResponses) {
      // Common responses fill gaps and do not override what the route declares: with a declared
      // 401, the common 401 is skipped.
      if (codes.contains(code)) continue;
      auto v = ParseInto(json, a_);
      if (!v.ok()) return v.status();
      codes.emplace(code, std::move(*v));
    }
    // The default is reached only if neither the route nor CommonResponses gave a code.
    if (codes.empty() && !config_.DefaultResponse.empty()) {
      auto v = ParseInto(config_.DefaultResponse, a_);
      if (!v.ok()) return v.status();
      responses.AddMember("default", *v, a_);
    }
    for (auto& [code, v] : codes) responses.AddMember(Str(std::to_string(code), a_), v, a_);

    std::vector<Value> params;
    for (const Param& p : r.params) {
      // These already stand on the path item, which applies them to all its operations.
      if (common.contains(ParamKey{p.name, p.kind})) continue;
      auto v = BuildParameter(p, r.reads);
      if (!v.ok()) return v.status();
      params.push_back(std::move(*v));
    }
    SortParameters(params);
    Value list(rapidjson::kArrayType);
    for (Value& p : params) list.PushBack(p, a_);
    op.AddMember("parameters", list, a_);
    op.AddMember("responses", responses, a_);
    for (const auto& [key, json] : r.metadata) {
      // The prefix test is case sensitive and runs before the key is lowercased: "x-corvane-Group"
      // is written as "x-corvane-group", while "X-Corvane-Group" is skipped. The value must be
      // JSON text, so a plain string needs its quotes.
      if (!key.starts_with("x-corvane-")) continue;
      auto v = ParseInto(json, a_);
      if (!v.ok()) return v.status();
      op.AddMember(Str(base::strings::ToLower(key), a_), *v, a_);
    }
    return op;
  }

  base::Status BuildParameters(const std::vector<Param>& list, webservice::Model body, std::vector<Value>& out) {
    for (const Param& p : list) {
      auto v = BuildParameter(p, body);
      if (!v.ok()) return v.status();
      out.push_back(std::move(*v));
    }
    return base::OkStatus();
  }

  // Turns one declared parameter into its Swagger form. The body model matters for body parameters
  // alone, so callers that hold none pass null and get an error if a body parameter turns up.
  base::Result<Value> BuildParameter(const Param& p, webservice::Model body) {
    Value v(rapidjson::kObjectType);
    v.AddMember("name", Str(p.name, a_), a_);
    if (!p.description.empty()) v.AddMember("description", Str(p.description, a_), a_);
    if (p.required) v.AddMember("required", true, a_);
    switch (p.kind) {
      case Param::Kind::kPath:
        // Swagger demands that path parameters be required, so an optional one is an error rather
        // than being corrected here.
        if (!p.required) {
          return base::InvalidArgument("path parameters should be marked at required for parameter " + ParamDataText(p));
        }
        v.AddMember("in", "path", a_);
        break;
      case Param::Kind::kQuery:
        v.AddMember("in", "query", a_);
        break;
      case Param::Kind::kHeader:
        v.AddMember("in", "header", a_);
        break;
      case Param::Kind::kForm:
        v.AddMember("in", "formData", a_);
        break;
      case Param::Kind::kBody: {
        if (!body) return base::InvalidArgument("restful body parameters are not supported: " + p.data_type);
        v.AddMember("in", "body", a_);
        auto schema = ToSchema(body);
        if (!schema.ok()) return schema.status();
        v.AddMember("schema", *schema, a_);
        // Returns early because a body carries a schema, while the type and format below belong to
        // the other kinds.
        return v;
      }
      default:
        return base::InvalidArgument(fmt::format("unknown restful operation kind : {}", static_cast<int>(p.kind)));
    }
    auto tf = machinery::openapi::GetOpenAPITypeFormat(p.data_type);
    // An empty type means the name is not a simple type, and outside the body Swagger 2.0 cannot
    // refer to a model.
    if (tf.type.empty()) {
      return base::InvalidArgument("non-body Restful parameter type should be a simple type, but got : " + p.data_type);
    }
    v.AddMember("type", Str(tf.type, a_), a_);
    if (!tf.format.empty()) v.AddMember("format", Str(tf.format, a_), a_);
    if (!p.allow_multiple) v.AddMember("uniqueItems", true, a_);
    return v;
  }

  base::Result<Value> BuildResponse(webservice::Model model, const std::string& description) {
    Value v(rapidjson::kObjectType);
    v.AddMember("description", Str(description, a_), a_);
    if (model) {
      auto schema = ToSchema(model);
      if (!schema.ok()) return schema.status();
      v.AddMember("schema", *schema, a_);
    }
    return v;
  }

  // Writes a simple type in place and anything else as a reference, after making sure its
  // definition is in the document.
  base::Result<Value> ToSchema(webservice::Model model) {
    auto tf = machinery::openapi::GetOpenAPITypeFormat(CanonicalName(model));
    Value v(rapidjson::kObjectType);
    if (!tf.type.empty()) {
      v.AddMember("type", Str(tf.type, a_), a_);
      if (!tf.format.empty()) v.AddMember("format", Str(tf.format, a_), a_);
      return v;
    }
    auto ref = BuildDefinitionForType(model);
    if (!ref.ok()) return ref.status();
    v.AddMember("$ref", Str(*ref, a_), a_);
    return v;
  }

  base::Result<std::string> BuildDefinitionForType(webservice::Model model) {
    // Optionals have no name of their own, so the definition is that of the element. One layer is
    // removed.
    if (model->kind == reflect::Kind::kOptional) model = model->elem;
    std::string canonical = CanonicalName(model);
    if (auto st = BuildDefinitionRecursively(canonical); !st.ok()) return st;
    return Ref(canonical);
  }

  // Adds a definition and, depth first, what it depends on. A type missing from definitions_ fails
  // the build with a hint about code generation.
  base::Status BuildDefinitionRecursively(const std::string& canonical) {
    auto name = config_.GetDefinitionName(canonical);
    Value& defs = doc_["definitions"];
    // Ends the recursion for types already written. The check uses the published name, so two
    // canonical names that map to one published name share the first definition written.
    if (defs.HasMember(name.name.c_str())) return base::OkStatus();
    auto it = definitions_.find(canonical);
    if (it == definitions_.end()) {
      return base::NotFound(fmt::format("cannot find model definition for {}. If you added a new type, you may need to "
                                        "add +cvz:openapi-gen=true to the package or type and run code-gen again.",
                                        canonical));
    }
    Value schema(rapidjson::kObjectType);
    // A definition whose schema is not an object is still written, with just its extensions if it
    // has some.
    if (it->second.schema.IsObject()) {
      for (const auto& m : it->second.schema.GetObject()) {
        std::string_view key(m.name.GetString(), m.name.GetStringLength());
        if (!IsSchemaMember(key)) continue;
        // Both parts are deep-copied, since definitions_ keeps its schemas and has an allocator of
        // its own.
        schema.AddMember(Value(m.name, a_), Value(m.value, a_), a_);
      }
    }
    if (name.extensions && name.extensions->is_map()) {
      for (const auto& [key, value] : name.extensions->as_map()) {
        auto json = reflect::ValueToJson(value, false);
        if (!json.ok()) return json.status();
        auto v = ParseInto(*json, a_);
        if (!v.ok()) return v.status();
        // AddMember does not look for an existing key, so the old member is removed first and the
        // extension takes its place.
        if (schema.HasMember(key.c_str())) schema.RemoveMember(key.c_str());
        schema.AddMember(Str(key, a_), *v, a_);
      }
    }
    // Added before the dependencies are visited. A type that refers to itself, directly or through
    // others, then finds its name present and stops; the other order would recurse without end.
    defs.AddMember(Str(name.name, a_), schema, a_);
    for (const std::string& dep : it->second.dependencies) {
      if (auto st = BuildDefinitionRecursively(dep); !st.ok()) return st;
    }
    return base::OkStatus();
  }

  // By name, then by where the parameter goes.
  static void SortParameters(std::vector<Value>& list) {
    // Relies on "name" and "in" being strings in the values compared; BuildParameter sets both on
    // success. A query "id" thus follows a path "id".
    std::sort(list.begin(), list.end(), [](const Value& a, const Value& b) {
      std::string_view an = a["name"].GetString(), bn = b["name"].GetString();
      if (an != bn) return an < bn;
      return std::string_view(a["in"].GetString()) < std::string_view(b["in"].GetString());
    });
  }

  Config& config_;
  rapidjson::Document& doc_;
  Alloc& a_;
  Definitions definitions_;
};

// Members of an object in byte order of their names, so the served bytes
// do not depend on the order routes and definitions were met.
void SortMembers(Value& obj, Alloc& a) {
  if (!obj.IsObject()) return;
  std::vector<std::pair<std::string, Value>> members;
  // Names are copied and values moved out before SetObject clears the object. Values nested inside
  // keep their own member order.
  for (auto& m : obj.GetObject()) members.emplace_back(m.name.GetString(), std::move(m.value));
  std::sort(members.begin(), members.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  obj.SetObject();
  for (auto& [k, v] : members) obj.AddMember(Str(k, a), v, a);
}

}  // namespace

// Config is taken by reference because Init fills in missing callbacks. An error at any step
// returns its status and no partial document.
base::Result<rapidjson::Document> BuildSwaggerSpec(const std::vector<webservice::WebServicePtr>& services,
                                                   Config& config) {
  rapidjson::Document doc;
  Builder b(config, doc);
  if (auto st = b.Init(); !st.ok()) return st;
  if (auto st = b.BuildPaths(services); !st.ok()) return st;
  if (auto st = b.Finish(); !st.ok()) return st;
  SortMembers(doc["paths"], doc.GetAllocator());
  SortMembers(doc["definitions"], doc.GetAllocator());
  // Runs after the sort, so paths or definitions added by the hook stay where it puts them.
  if (config.PostProcessSpec) {
    if (auto st = config.PostProcessSpec(doc); !st.ok()) return st;
  }
  return doc;
}

std::string ToJSON(const rapidjson::Value& doc) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  doc.Accept(w);
  // Passes the size explicitly, so the result does not rely on a terminating zero.
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace unicorv::server::server::openapi
