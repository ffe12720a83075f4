// Small helpers over the JSON of App Container manifests: members,
// annotation lists (ordered name/value pairs) and the decoded parts of a
// pod manifest that listing and status read back.
#pragma once

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace unicorv::pkg::corvlet::rkt {

using Alloc = rapidjson::Document::AllocatorType;

inline rapidjson::Value Str(const std::string& s, Alloc& a) {
  return rapidjson::Value(s.c_str(), static_cast<rapidjson::SizeType>(s.size()), a);
}

// Sets (or replaces) the member `key` of the object `o`.
inline void Set(rapidjson::Value& o, const char* key, rapidjson::Value v, Alloc& a) {
  if (auto it = o.FindMember(key); it != o.MemberEnd()) {
    it->value = std::move(v);
    return;
  }
  o.AddMember(rapidjson::Value(key, a), v, a);
}

inline std::string ToJSON(const rapidjson::Value& v) {
  rapidjson::StringBuffer b;
  rapidjson::Writer<rapidjson::StringBuffer> w(b);
  v.Accept(w);
  return std::string(b.GetString(), b.GetSize());
}

// A present name gets its value replaced in place; a new one is appended.
inline void SetAnnotation(rapidjson::Value& list, const std::string& name, const std::string& value, Alloc& a) {
  for (auto& e : list.GetArray()) {
    if (e.IsObject() && e.HasMember("name") && e["name"].IsString() && name == e["name"].GetString()) {
      Set(e, "value", Str(value, a), a);
      return;
    }
  }
  rapidjson::Value e(rapidjson::kObjectType);
  Set(e, "name", Str(name, a), a);
  Set(e, "value", Str(value, a), a);
  list.PushBack(e, a);
}

// The annotation `name` of an object's "annotations" list; an entry
// without a value has the empty one.
inline std::optional<std::string> GetAnnotation(const rapidjson::Value& o, const std::string& name) {
  if (!o.IsObject() || !o.HasMember("annotations") || !o["annotations"].IsArray()) return std::nullopt;
  for (const auto& e : o["annotations"].GetArray()) {
    if (!e.IsObject() || !e.HasMember("name") || !e["name"].IsString() || name != e["name"].GetString()) continue;
    if (!e.HasMember("value")) return std::string();
    if (e["value"].IsString()) return std::string(e["value"].GetString(), e["value"].GetStringLength());
  }
  return std::nullopt;
}

// An "annotations" member, when there is one, is a list of entries with a
// text name and a text value; `where` names its owner in the error.
inline base::Status CheckAnnotationList(const rapidjson::Value& o, const std::string& where) {
  if (!o.HasMember("annotations") || o["annotations"].IsNull()) return base::OkStatus();
  const auto& list = o["annotations"];
  if (!list.IsArray()) return base::InvalidArgument("invalid pod manifest: the annotations of " + where + " are not a list");
  for (const auto& e : list.GetArray()) {
    if (!e.IsObject() || !e.HasMember("name") || !e["name"].IsString() ||
        (e.HasMember("value") && !e["value"].IsString())) {
      return base::InvalidArgument("invalid pod manifest: an annotation of " + where +
                                   " is not a text name with a text value");
    }
  }
  return base::OkStatus();
}

// What listing and status read of a pod manifest.
struct DecodedManifest {
  rapidjson::Document doc;
  std::optional<std::string> Annotation(const std::string& name) const { return GetAnnotation(doc, name); }
  size_t Apps() const { return doc.HasMember("apps") && doc["apps"].IsArray() ? doc["apps"].Size() : 0; }
  std::optional<std::string> AppAnnotation(size_t i, const std::string& name) const {
    if (i >= Apps()) return std::nullopt;
    return GetAnnotation(doc["apps"][static_cast<rapidjson::SizeType>(i)], name);
  }
};

// A member read back that has another type than the manifest gives it is
// a decoding error, as a manifest that is no JSON object is: it is never
// read as absent while the rest is taken.
inline base::Result<std::unique_ptr<DecodedManifest>> DecodeManifest(const std::string& json) {
  auto d = std::make_unique<DecodedManifest>();
  d->doc.Parse(json.data(), json.size());
  if (d->doc.HasParseError() || !d->doc.IsObject()) {
    return base::InvalidArgument("invalid pod manifest: not a JSON object");
  }
  UNICORV_RETURN_IF_ERROR(CheckAnnotationList(d->doc, "the pod"));
  if (d->doc.HasMember("apps") && !d->doc["apps"].IsNull()) {
    const auto& apps = d->doc["apps"];
    if (!apps.IsArray()) return base::InvalidArgument("invalid pod manifest: the apps are not a list");
    for (rapidjson::SizeType i = 0; i < apps.Size(); ++i) {
      const auto& app = apps[i];
      const std::string where = "app " + std::to_string(i);
      if (!app.IsObject() || (app.HasMember("name") && !app["name"].IsString())) {
        return base::InvalidArgument("invalid pod manifest: " + where + " is not an app with a text name");
      }
      UNICORV_RETURN_IF_ERROR(CheckAnnotationList(app, where));
    }
  }
  return d;
}

}  // namespace unicorv::pkg::corvlet::rkt
