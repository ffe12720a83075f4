/*
 * Decides whether the node can enforce the profiles a pod's annotations ask for. NewValidator
 * judges gate, runtime and host once and stores the outcome in a HostValidator, while the list of
 * loaded profiles is read again by each Validate that gets that far. Validate first lets pods
 * without profile annotations pass, then returns the host's refusal, and only then reads the mount
 * table and profile list and goes through the containers.
 */
#include "pkg/security/apparmor/validate.h"

#include <fmt/format.h>

#include <set>

#include "base/file.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "pkg/security/apparmor/helpers.h"

namespace unicorv::pkg::security::apparmor {
namespace {

namespace strings = ::unicorv::base::strings;

base::Status CheckHost(std::string_view runtime, bool feature_enabled, const HostPaths& paths) {
  if (!feature_enabled) return base::FailedPrecondition("AppArmor disabled by feature-gate");
  if (runtime != "docker") {
    return base::FailedPrecondition(
        fmt::format("AppArmor is only enabled for 'docker' runtime. Found: {}.", strings::Quote(runtime)));
  }
  auto enabled = base::ReadFile(paths.EnabledFile);
  // A file that can't be read counts as AppArmor being off. Trimming and the prefix test let "Y\n"
  // pass.
  if (!enabled.ok() || !strings::TrimSpace(*enabled).starts_with("Y")) {
    return base::FailedPrecondition("AppArmor is not enabled on the host");
  }
  return base::OkStatus();
}

// The securityfs mount point from a mount table.
base::Result<std::string> SecurityFS(const std::string& mounts_file) {
  UNICORV_ASSIGN_OR_RETURN(std::string table, base::ReadFile(mounts_file));
  for (std::string_view line : strings::Split(table, '\n')) {
    std::vector<std::string_view> f;
    for (std::string_view p : strings::Split(line, ' '))
      if (!p.empty()) f.push_back(p);
    // In "securityfs /sys/kernel/security securityfs rw 0 0" the third field is the type and the
    // second the mount point. The fields are views into table, so the result is copied out.
    if (f.size() >= 3 && f[2] == "securityfs") return std::string(f[1]);
  }
  return base::NotFound("securityfs not found");
}

// Lines of "<name> (<mode>)".
base::Result<std::set<std::string, std::less<>>> LoadedProfiles(const HostPaths& paths) {
  UNICORV_ASSIGN_OR_RETURN(std::string fs, SecurityFS(paths.MountsFile));
  UNICORV_ASSIGN_OR_RETURN(std::string text, base::ReadFile(fs + "/apparmor/profiles"));
  std::set<std::string, std::less<>> out;
  for (std::string_view line : strings::Split(text, '\n')) {
    line = strings::TrimSpace(line);
    if (line.empty()) continue;
    // Searching from the end keeps a name that itself holds " (": "a (b) (enforce)" gives "a (b)".
    size_t mode = line.rfind(" (");
    out.emplace(mode == std::string_view::npos ? line : line.substr(0, mode));
  }
  return out;
}

class HostValidator final : public Validator {
 public:
  HostValidator(base::Status host, HostPaths paths) : host_(std::move(host)), paths_(std::move(paths)) {}

  base::Status ValidateHost() override { return host_; }

  base::Status Validate(const api::v1::Pod& pod) override {
    bool wants = false;
    // Looks at the keys only, so an annotation for a container the pod lacks also makes the host's
    // state matter.
    for (const auto& [k, v] : pod.ObjectMeta.Annotations)
      if (k.starts_with(kContainerAnnotationKeyPrefix)) wants = true;
    if (!wants) return base::OkStatus();
    if (!host_.ok()) return host_;
    auto loaded = LoadedProfiles(paths_);
    if (!loaded.ok()) return base::Unavailable(fmt::format("could not read loaded profiles: {}", loaded.status().message()));
    for (const auto* list : {&pod.Spec.InitContainers, &pod.Spec.Containers}) {
      for (const auto& c : *list) {
        // Empty for a container without an annotation; that passes the format check and is skipped
        // below.
        std::string profile = GetProfileName(pod, c.Name);
        UNICORV_RETURN_IF_ERROR(ValidateProfileFormat(profile));
        if (!profile.starts_with(kProfileNamePrefix)) continue;
        std::string_view name = std::string_view(profile).substr(kProfileNamePrefix.size());
        if (!loaded->contains(name))
          return base::FailedPrecondition(fmt::format("profile {} is not loaded", strings::Quote(name)));
      }
    }
    return base::OkStatus();
  }

 private:
  const base::Status host_;
  const HostPaths paths_;
};

}  // namespace

std::string GetProfileName(const api::v1::Pod& pod, std::string_view container) {
  auto it = pod.ObjectMeta.Annotations.find(std::string(kContainerAnnotationKeyPrefix) + std::string(container));
  return it == pod.ObjectMeta.Annotations.end() ? std::string() : it->second;
}

std::shared_ptr<Validator> NewValidator(std::string_view runtime, bool feature_enabled, HostPaths paths) {
  // Has to run before paths is moved from, since it reads EnabledFile.
  base::Status host = CheckHost(runtime, feature_enabled, paths);
  return std::make_shared<HostValidator>(std::move(host), std::move(paths));
}

}  // namespace unicorv::pkg::security::apparmor
