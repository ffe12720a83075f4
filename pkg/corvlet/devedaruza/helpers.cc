/*
 * Converts between the runtime interface's messages and the engine's string maps and lists, and
 * makes sure the sandbox image is present. MakeLabels folds annotations into the labels under a
 * prefix and ExtractLabels takes them apart again, so the two must agree on that prefix. The
 * conversions keep no state of their own; EnsureSandboxImageExists alone calls the engine, and it
 * reads registry credentials only once the image is known to be missing.
 */
#include "pkg/corvlet/devedaruza/helpers.h"

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "base/strings/url.h"
#include "pkg/credentialprovider/config.h"
#include "pkg/credentialprovider/keyring.h"

namespace unicorv::pkg::corvlet::devedaruza {

using base::strings::Quote;

Labels MakeLabels(const google::protobuf::Map<std::string, std::string>& labels,
                  const google::protobuf::Map<std::string, std::string>& annotations) {
  Labels out(labels.begin(), labels.end());
  // Written after the labels, so an annotation "a" replaces a label already named "annotation.a".
  for (const auto& [k, v] : annotations) out[kAnnotationPrefix + k] = v;
  return out;
}

std::pair<Labels, Labels> ExtractLabels(const Labels& in) {
  Labels labels, annotations;
  auto type = in.find(kContainerTypeLabelKey);
  bool sandbox = type != in.end() && type->second == kContainerTypeLabelSandbox;
  for (const auto& [k, v] : in) {
    if (k == kContainerTypeLabelKey || k == kContainerLogPathLabelKey || k == kSandboxIDLabelKey) continue;
    // The container name is dropped for a sandbox only; any other container gets it back among its
    // labels.
    if (k == kContainerNameLabel && sandbox) continue;
    if (k.starts_with(kAnnotationPrefix)) {
      // sizeof counts the terminating NUL, so 12 - 1 = 11 characters are cut and "annotation.a"
      // becomes "a".
      annotations[k.substr(sizeof(kAnnotationPrefix) - 1)] = v;
    } else {
      labels[k] = v;
    }
  }
  return {labels, annotations};
}

std::vector<std::string> GenerateEnvList(const google::protobuf::RepeatedPtrField<rt::KeyValue>& envs) {
  std::vector<std::string> out;
  for (const auto& e : envs) out.push_back(e.key() + "=" + e.value());
  return out;
}

// One bad path fails the whole list, and no partial result comes back. A read-only, relabelled
// mount of /a on /b gives "/a:/b:ro,Z"; without read-only it is "/a:/b:Z".
base::Result<std::vector<std::string>> GenerateMountBindings(
    const google::protobuf::RepeatedPtrField<rt::Mount>& mounts) {
  std::vector<std::string> out;
  for (const auto& m : mounts) {
    for (const std::string* p : {&m.host_path(), &m.container_path()}) {
      if (p->find(':') != std::string::npos) {
        return base::InvalidArgument("mount path " + Quote(*p) +
                                     " holds ':', which the engine's bind form cannot carry");
      }
    }
    std::string b = m.host_path() + ":" + m.container_path();
    if (m.readonly()) b += ":ro";
    if (m.selinux_relabel()) b += m.readonly() ? ",Z" : ":Z";
    out.push_back(std::move(b));
  }
  return out;
}

void MakePortsAndBindings(const google::protobuf::RepeatedPtrField<rt::PortMapping>& pms,
                          std::map<std::string, libdocker::EmptyObject>& exposed,
                          std::map<std::string, std::vector<libdocker::EnginePortBinding>>& bindings) {
  for (const auto& pm : pms) {
    // Without a host port there is nothing to publish, and this mapping does not expose the
    // container port either.
    if (pm.host_port() == 0) continue;
    std::string proto = "/tcp";
    if (pm.protocol() == rt::UDP) {
      proto = "/udp";
    } else if (pm.protocol() != rt::TCP) {
      base::LogWarning("Unknown protocol {}: defaulting to TCP", Quote(std::to_string(pm.protocol())));
    }
    std::string key = std::to_string(pm.container_port()) + proto;
    exposed[key] = {};
    // Appended, since one container port may have several host ports: 8080 and 8081 for TCP 80
    // share the key "80/tcp" and make two bindings.
    bindings[key].push_back({pm.host_ip(), std::to_string(pm.host_port())});
  }
}

void DockerFilter::Add(const std::string& name, const std::string& value) {
  auto& v = (*args_)[name];
  // A repeated value is dropped, while different values under one name, such as two labels, add
  // up.
  if (std::find(v.begin(), v.end(), value) == v.end()) v.push_back(value);
}

// Without a ':' find gives npos and the whole string is kept; "1000:50" gives "1000", and ":50" an
// empty user.
std::string ParseUserFromImageUser(const std::string& user) { return user.substr(0, user.find(':')); }

std::pair<std::optional<int64_t>, std::string> GetUserFromImageUser(const std::string& image_user) {
  std::string user = ParseUserFromImageUser(image_user);
  if (user.empty()) return {std::nullopt, ""};
  // A signed decimal, its sign "+" or "-", is a user ID; anything else a name.
  if (auto v = base::strings::ParseDecimalInt(user)) return {*v, ""};
  return {std::nullopt, user};
}

base::Status TransformStartContainerError(const base::Status& err) {
  if (err.ok()) return err;
  // Looks for a name between quotes that each follow three backslashes. The status code survives
  // the rewording.
  static const std::regex re(R"(\\\\\\".*\\\\\\": executable file not found)");
  if (std::regex_search(err.message(), re)) return base::Status(err.code(), "executable not found in $PATH");
  return err;
}

// 1.22.0 still gets ':'; 1.23.0 is the first to get '='.
char GetSecurityOptSeparator(const SemVer& v) { return v < SemVer{1, 23, 0, ""} ? ':' : '='; }

std::vector<std::string> FmtDockerOpts(const std::vector<DockerOpt>& opts, char sep) {
  std::vector<std::string> out;
  for (const auto& o : opts) {
    auto [k, v] = o.GetKV();
    out.push_back(k + sep + v);
  }
  return out;
}

base::Status EnsureSandboxImageExists(libdocker::Interface& client, const libdocker::CallContext& ctx,
                                      const std::string& image, std::vector<std::string> config_dirs) {
  auto found = client.InspectImageByRef(ctx, image);
  if (found.ok()) return base::OkStatus();
  // Only a definite not-found leads to a pull; after any other error the image may well be
  // present.
  if (!libdocker::IsImageNotFoundError(found.status())) {
    return base::Status(found.status().code(),
                        "failed to inspect sandbox image " + Quote(image) + ": " + found.status().message());
  }
  if (config_dirs.empty()) {
    const char* home = std::getenv("HOME");
    config_dirs = {"/.docker", (home && *home ? std::string(home) + "/" : std::string()) + ".docker"};
  }
  base::Status load_error;
  credentialprovider::BasicDockerKeyring keyring;
  if (auto cfg = credentialprovider::ReadDockerConfigJSONFile(config_dirs); cfg.ok()) {
    keyring.Add(*cfg);
  } else if (auto old = credentialprovider::ReadDockercfgFile(config_dirs); old.ok()) {
    keyring.Add(*old);
  } else {
    // Kept rather than returned, as a public image can be pulled without credentials; it is logged
    // only if the pull fails.
    load_error = old.status();
  }
  libdocker::EngineAuthConfig auth;
  if (auto creds = keyring.Lookup(image); creds.Found && !creds.Configs.empty()) {
    // Only the first match is tried; with none the pull goes out without a user name or password.
    auth.Username = creds.Configs.front().Auth.Username;
    auth.Password = creds.Configs.front().Auth.Password;
  }
  base::Status pull = client.PullImage(ctx, image, auth, {});
  if (!pull.ok()) {
    if (!load_error.ok()) {
      base::LogWarning(
          "Couldn't load Docker cofig. If sandbox image {} is in a private registry, this will cause further errors. "
          "Error: {}",
          Quote(image), load_error.message());
    }
    return base::Status(pull.code(), "unable to pull sandbox image " + Quote(image) + ": " + pull.message());
  }
  return base::OkStatus();
}

}  // namespace unicorv::pkg::corvlet::devedaruza
