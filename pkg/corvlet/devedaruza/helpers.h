// Translations between the runtime interface and the engine's records:
// labels and annotations stored as engine labels, environment, binds,
// ports, list filters, an image's user, the start error's rewording, the
// security option separator and the sandbox image's presence.
//
// Thread safety: pure functions, except EnsureSandboxImageExists.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.pb.h"
#include "pkg/corvlet/devedaruza/libdocker/client.h"
#include "pkg/corvlet/devedaruza/semver.h"

namespace unicorv::pkg::corvlet::devedaruza {

namespace rt = ::runtime;
using Labels = std::map<std::string, std::string>;

inline constexpr char kAnnotationPrefix[] = "annotation.";
inline constexpr char kContainerTypeLabelKey[] = "io.corvane.docker.type";
inline constexpr char kContainerTypeLabelSandbox[] = "podsandbox";
inline constexpr char kContainerTypeLabelContainer[] = "container";
inline constexpr char kContainerLogPathLabelKey[] = "io.corvane.container.logpath";
inline constexpr char kSandboxIDLabelKey[] = "io.corvane.sandbox.id";
inline constexpr char kContainerNameLabel[] = "io.corvane.container.name";

Labels MakeLabels(const google::protobuf::Map<std::string, std::string>& labels,
                  const google::protobuf::Map<std::string, std::string>& annotations);
// Labels and annotations back out of the engine's labels, the runtime's own
// keys dropped.
std::pair<Labels, Labels> ExtractLabels(const Labels& engine_labels);

std::vector<std::string> GenerateEnvList(const google::protobuf::RepeatedPtrField<rt::KeyValue>& envs);
// H:C, H:C:ro, H:C:Z, H:C:ro,Z. A path holding ':' cannot be written in the
// engine's bind syntax and is refused, never split wrong.
base::Result<std::vector<std::string>> GenerateMountBindings(const google::protobuf::RepeatedPtrField<rt::Mount>& mounts);
void MakePortsAndBindings(const google::protobuf::RepeatedPtrField<rt::PortMapping>& pms,
                          std::map<std::string, libdocker::EmptyObject>& exposed,
                          std::map<std::string, std::vector<libdocker::EnginePortBinding>>& bindings);

// The engine's list filter arguments.
class DockerFilter {
 public:
  explicit DockerFilter(std::map<std::string, std::vector<std::string>>* args) : args_(args) {}
  void Add(const std::string& name, const std::string& value);
  void AddLabel(const std::string& key, const std::string& value) { Add("label", key + "=" + value); }

 private:
  std::map<std::string, std::vector<std::string>>* args_;
};

std::string ParseUserFromImageUser(const std::string& user);
// The numeric user, or the user name; neither for an empty user.
std::pair<std::optional<int64_t>, std::string> GetUserFromImageUser(const std::string& user);

base::Status TransformStartContainerError(const base::Status& err);

char GetSecurityOptSeparator(const SemVer& api_version);

struct DockerOpt {
  std::string key, value;
  std::pair<std::string, std::string> GetKV() const { return {key, value}; }
};
std::vector<std::string> FmtDockerOpts(const std::vector<DockerOpt>& opts, char sep);

// Inspects the image; pulls it when the engine does not have it, with the
// node's registry credentials for it ("config.json", else ".dockercfg", in
// `config_dirs`; none given: "/.docker" and "$HOME/.docker").
base::Status EnsureSandboxImageExists(libdocker::Interface& client, const libdocker::CallContext& ctx,
                                      const std::string& image, std::vector<std::string> config_dirs = {});

}  // namespace unicorv::pkg::corvlet::devedaruza
