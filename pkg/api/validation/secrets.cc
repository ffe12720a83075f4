/*
 * Validates secrets, config maps and service accounts, starting with their metadata and then,
 * where there is data, its keys and total size. Secrets go on to a check chosen by their type,
 * which demands certain keys or an annotation. The update functions first compare old and new
 * metadata and then run the full check on the new object, so an update must satisfy everything a
 * creation must.
 */
#include "pkg/api/validation/secrets.h"

#include <rapidjson/document.h>

namespace unicorv::pkg::api::validation {

namespace uv = machinery::util::validation;
using field::Append;
using field::Invalid;
using field::NewPath;
using field::Required;

namespace {

// Takes the place of the bad value in errors about docker configurations, so the content does not
// appear in them.
constexpr std::string_view kRedacted = "<secret contents redacted>";

// The two overloads let ValidateData measure string values and Bytes values alike; both count
// bytes.
size_t Size(const std::string& s) { return s.size(); }
size_t Size(const Bytes& b) { return b.data.size(); }

// Checks each key and adds up the values only; the length of the keys is not counted. The limit
// applies to the sum, and a total of exactly kMaxSecretSize still passes.
template <typename Map>
ErrorList ValidateData(const Map& data, const Path& path) {
  ErrorList errs;
  int64_t total = 0;
  for (const auto& [key, value] : data) {
    for (const std::string& m : uv::IsConfigMapKey(key)) errs.push_back(Invalid(path.Key(key), key, m));
    total += static_cast<int64_t>(Size(value));
  }
  // The empty bad value keeps the content out of the error.
  if (total > kMaxSecretSize) errs.push_back(field::TooLong(path, "", kMaxSecretSize));
  return errs;
}

// A docker configuration decodes as a JSON object (null reads as an empty
// one); the detail says why not without quoting any of the content. The
// iterative parser keeps its nesting on the heap: a value of a megabyte of
// brackets would run a recursive one off the stack.
std::string DockerConfigError(const Bytes& value) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(value.data.data(), value.data.size());
  if (doc.HasParseError()) return "must be valid JSON";
  if (!doc.IsObject() && !doc.IsNull()) return "must be a JSON object";
  return "";
}

}  // namespace

// A type that matches none of the branches gets no check beyond metadata and data, so unknown
// types are accepted.
ErrorList ValidateSecret(const Secret& secret) {
  ErrorList errs = ValidateObjectMeta(secret.ObjectMeta, true, ValidateSecretName, NewPath("metadata"));
  Path data = NewPath("data");
  Append(errs, ValidateData(secret.Data, data));
  auto has = [&](const char* key) { return secret.Data.contains(key); };
  const std::string& type = secret.Type;
  if (type == kSecretTypeServiceAccountToken) {
    auto it = secret.ObjectMeta.Annotations.find(kServiceAccountNameKey);
    // An annotation that is present but empty counts as missing.
    if (it == secret.ObjectMeta.Annotations.end() || it->second.empty()) {
      errs.push_back(Required(NewPath("metadata", "annotations").Key(kServiceAccountNameKey), ""));
    }
  } else if (type == kSecretTypeDockercfg || type == kSecretTypeDockerConfigJSON) {
    const char* key = type == kSecretTypeDockercfg ? kDockerConfigKey : kDockerConfigJSONKey;
    // A missing key is reported as required; one that is present but does not decode is reported
    // as invalid, with its value redacted.
    auto it = secret.Data.find(key);
    if (it == secret.Data.end()) {
      errs.push_back(Required(data.Key(key), ""));
    } else if (std::string e = DockerConfigError(it->second); !e.empty()) {
      errs.push_back(Invalid(data.Key(key), kRedacted, e));
    }
  } else if (type == "corvane.internal/basic-auth") {
    // Either key alone is enough. If both are absent, each gets its own error.
    if (!has("username") && !has("password")) {
      errs.push_back(Required(data.Key("username"), ""));
      errs.push_back(Required(data.Key("password"), ""));
    }
  } else if (type == "corvane.internal/ssh-auth") {
    auto it = secret.Data.find("ssh-privatekey");
    // Here an empty value counts as missing, whereas the tls branch asks only that its keys exist.
    if (it == secret.Data.end() || it->second.data.empty()) errs.push_back(Required(data.Key("ssh-privatekey"), ""));
  } else if (type == "corvane.internal/tls") {
    if (!has("tls.crt")) errs.push_back(Required(data.Key("tls.crt"), ""));
    if (!has("tls.key")) errs.push_back(Required(data.Key("tls.key"), ""));
  }
  return errs;
}

// May write to the caller's new object, as it fills in a type that was left out.
ErrorList ValidateSecretUpdate(Secret& now, Secret& before) {
  ErrorList errs = ValidateObjectMetaUpdate(now.ObjectMeta, before.ObjectMeta, NewPath("metadata"));
  // Must come before the two checks below: an omitted type then does not count as a change, and
  // ValidateSecret applies the rules of the old type.
  if (now.Type.empty()) now.Type = before.Type;
  Append(errs, ValidateImmutableField(now.Type, before.Type, NewPath("type")));
  Append(errs, ValidateSecret(now));
  return errs;
}

ErrorList ValidateConfigMap(const ConfigMap& cm) {
  ErrorList errs = ValidateObjectMeta(cm.ObjectMeta, true, ValidateConfigMapName, NewPath("metadata"));
  Append(errs, ValidateData(cm.Data, NewPath("data")));
  return errs;
}

// Beyond the metadata, no field is compared with the old object, so the data may change freely
// within the limits.
ErrorList ValidateConfigMapUpdate(ConfigMap& now, ConfigMap& before) {
  ErrorList errs = ValidateObjectMetaUpdate(now.ObjectMeta, before.ObjectMeta, NewPath("metadata"));
  Append(errs, ValidateConfigMap(now));
  return errs;
}

// Only the metadata is checked; other fields of the account are not looked at.
ErrorList ValidateServiceAccount(const ServiceAccount& sa) {
  return ValidateObjectMeta(sa.ObjectMeta, true, ValidateServiceAccountName, NewPath("metadata"));
}

ErrorList ValidateServiceAccountUpdate(ServiceAccount& now, ServiceAccount& before) {
  ErrorList errs = ValidateObjectMetaUpdate(now.ObjectMeta, before.ObjectMeta, NewPath("metadata"));
  Append(errs, ValidateServiceAccount(now));
  return errs;
}

}  // namespace unicorv::pkg::api::validation
