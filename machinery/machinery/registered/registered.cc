#include "machinery/machinery/registered/registered.h"

#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "base/mutex.h"
#include "fmt/format.h"
#include "base/strings/quote.h"

namespace unicorv::machinery::machinery::registered {
namespace {

bool Contains(const std::vector<schema::GroupVersion>& v, const schema::GroupVersion& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

std::string ListText(const std::vector<schema::GroupVersion>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i].String();
  return out + "]";
}

using base::strings::Quote;

}  // namespace

meta::MapResult<meta::VersionInterfaces> GroupMeta::DefaultInterfacesFor(const schema::GroupVersion& v) const {
  if (InterfacesByVersion) {
    auto it = InterfacesByVersion->find(v.String());
    if (it != InterfacesByVersion->end()) return {it->second, {}};
  }
  return {{}, meta::Error(base::InvalidArgument(
                  fmt::format("unsupported storage version: {} (valid: {})", v.String(), ListText(GroupVersions))))};
}

base::Status GroupMeta::AddVersionInterfaces(const schema::GroupVersion& v, meta::VersionInterfaces vi) {
  if (v.Group != GroupVersion.Group) {
    return base::InvalidArgument(
        fmt::format("got a version in group {}, but am in group {}", v.Group, GroupVersion.Group));
  }
  if (!InterfacesByVersion) InterfacesByVersion.emplace();
  (*InterfacesByVersion)[v.String()] = std::move(vi);
  if (Contains(GroupVersions, v)) return base::OkStatus();
  return base::InvalidArgument(
      fmt::format("added a version interface without the corresponding version {} being in the list {}", v.String(),
                  schema::GroupVersionsSourceText(GroupVersions)));
}

base::Result<std::unique_ptr<APIRegistrationManager>> APIRegistrationManager::New(std::string_view env) {
  std::unique_ptr<APIRegistrationManager> m(new APIRegistrationManager());
  base::WriterLock lock(m->mu_);  // not shared yet
  if (env.empty()) return m;
  size_t start = 0;
  for (;;) {
    size_t comma = env.find(',', start);
    std::string_view piece = env.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    auto gv = schema::ParseGroupVersion(piece);
    if (!gv.ok()) {
      return base::InvalidArgument(fmt::format("invalid api version: {} in CORV_API_VERSIONS: {}.", piece, env));
    }
    m->env_requested_.push_back(*gv);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return m;
}

std::unique_ptr<APIRegistrationManager> APIRegistrationManager::NewOrDie(std::string_view env) {
  auto m = New(env);
  if (!m.ok()) {
    base::LogFatal("Could not construct version manager: {} (CORV_API_VERSIONS={})", m.status().message(),
                   Quote(std::string(env)));
  }
  return std::move(*m);
}

void APIRegistrationManager::RegisterVersions(const std::vector<schema::GroupVersion>& versions) {
  base::WriterLock lock(mu_);
  for (const auto& v : versions) {
    if (!Contains(registered_, v)) registered_.push_back(v);
  }
}

base::Status APIRegistrationManager::RegisterGroup(const GroupMeta& gm) {
  base::WriterLock lock(mu_);
  const std::string& name = gm.GroupVersion.Group;
  if (groups_.count(name)) {
    std::string names;
    for (const auto& [n, g] : groups_) names += (names.empty() ? "" : " ") + n + ":" + g.GroupVersion.String();
    return base::AlreadyExists(fmt::format("group {} is already registered in groupsMap: map[{}]", Quote(name), names));
  }
  groups_[name] = gm;
  return base::OkStatus();
}

base::Status APIRegistrationManager::EnableVersions(const std::vector<schema::GroupVersion>& versions) {
  base::WriterLock lock(mu_);
  std::vector<schema::GroupVersion> unregistered;
  for (const auto& v : versions) {
    if (!Contains(registered_, v)) unregistered.push_back(v);
    if (!Contains(enabled_, v)) enabled_.push_back(v);
  }
  if (!unregistered.empty()) {
    return base::FailedPrecondition("Please register versions before enabling them: " + ListText(unregistered));
  }
  return base::OkStatus();
}

bool APIRegistrationManager::IsAllowedVersion(const schema::GroupVersion& v) const {
  base::ReaderLock lock(mu_);
  return env_requested_.empty() || Contains(env_requested_, v);
}

bool APIRegistrationManager::IsEnabledVersion(const schema::GroupVersion& v) const {
  base::ReaderLock lock(mu_);
  return Contains(enabled_, v);
}

std::vector<schema::GroupVersion> APIRegistrationManager::EnabledVersionsForGroupLocked(const std::string& group) const {
  std::vector<schema::GroupVersion> out;
  auto it = groups_.find(group);
  if (it == groups_.end()) return out;
  for (const auto& v : it->second.GroupVersions) {
    if (Contains(enabled_, v)) out.push_back(v);
  }
  return out;
}

std::vector<schema::GroupVersion> APIRegistrationManager::EnabledVersions() const {
  base::ReaderLock lock(mu_);
  std::vector<schema::GroupVersion> out;
  for (const auto& [name, g] : groups_) {
    for (const auto& v : EnabledVersionsForGroupLocked(name)) out.push_back(v);
  }
  return out;
}

std::vector<schema::GroupVersion> APIRegistrationManager::EnabledVersionsForGroup(const std::string& group) const {
  base::ReaderLock lock(mu_);
  return EnabledVersionsForGroupLocked(group);
}

base::Result<GroupMeta> APIRegistrationManager::Group(const std::string& group) const {
  base::ReaderLock lock(mu_);
  auto it = groups_.find(group);
  if (it == groups_.end()) return base::NotFound(fmt::format("group {} has not been registered", group));
  return it->second;
}

GroupMeta APIRegistrationManager::GroupOrDie(const std::string& group) const {
  auto g = Group(group);
  if (!g.ok()) {
    if (group.empty()) base::LogFatal("The legacy v1 API is not registered.");
    base::LogFatal("Group {} is not registered.", group);
  }
  return *g;
}

bool APIRegistrationManager::IsRegistered(const std::string& group) const {
  base::ReaderLock lock(mu_);
  return groups_.count(group) > 0;
}

bool APIRegistrationManager::IsRegisteredVersion(const schema::GroupVersion& v) const {
  base::ReaderLock lock(mu_);
  return Contains(registered_, v);
}

std::vector<schema::GroupVersion> APIRegistrationManager::RegisteredGroupVersions() const {
  base::ReaderLock lock(mu_);
  return registered_;
}

bool APIRegistrationManager::IsThirdPartyAPIGroupVersion(const schema::GroupVersion& v) const {
  base::ReaderLock lock(mu_);
  return Contains(third_party_, v);
}

std::vector<schema::GroupVersion> APIRegistrationManager::AddThirdPartyAPIGroupVersions(
    const std::vector<schema::GroupVersion>& versions) {
  std::vector<schema::GroupVersion> skipped, add;
  {
    base::ReaderLock lock(mu_);
    for (const auto& v : versions) {
      if (Contains(registered_, v)) {
        UNICORV_V(3)("Skipping {}, because its already registered", v.String());
        skipped.push_back(v);
      } else {
        add.push_back(v);
      }
    }
  }
  if (add.empty()) return skipped;
  RegisterVersions(add);
  (void)EnableVersions(add);  // registered one step earlier
  base::WriterLock lock(mu_);
  third_party_.insert(third_party_.end(), add.begin(), add.end());
  return skipped;
}

meta::MapResult<meta::VersionInterfaces> APIRegistrationManager::InterfacesFor(const schema::GroupVersion& v) const {
  auto g = Group(v.Group);
  if (!g.ok()) return {{}, meta::Error(g.status())};
  if (!g->InterfacesFor) return g->DefaultInterfacesFor(v);
  return g->InterfacesFor(v);
}

std::shared_ptr<meta::RESTMapper> APIRegistrationManager::RESTMapper(
    const std::vector<schema::GroupVersion>& versions) const {
  base::ReaderLock lock(mu_);
  std::vector<std::shared_ptr<const meta::RESTMapper>> delegates;
  std::set<std::string> seen;
  for (const auto& v : enabled_) {
    if (!seen.insert(v.Group).second) continue;
    auto it = groups_.find(v.Group);
    if (it == groups_.end()) {
      base::LogWarning("Could not find groupMeta for {}", v.Group);
      continue;
    }
    if (it->second.RESTMapper) delegates.push_back(it->second.RESTMapper);
  }
  std::vector<schema::GroupVersionResource> resources;
  std::vector<schema::GroupVersionKind> kinds;
  auto add = [&](const std::string& g, const std::string& v) {
    resources.push_back({g, v, meta::kAnyResource});
    kinds.push_back({g, v, meta::kAnyKind});
  };
  const std::vector<schema::GroupVersion>& patterns = !versions.empty() ? versions : env_requested_;
  if (!patterns.empty()) {
    for (const auto& p : patterns) add(p.Group, p.Version);
  } else {
    auto block = [&](const std::vector<std::string>& groups) REQUIRES_SHARED(mu_) {
      for (const auto& g : groups) {
        auto en = EnabledVersionsForGroupLocked(g);
        if (!en.empty()) add(g, en.front().Version);
      }
      for (const auto& g : groups) add(g, meta::kAnyVersion);
    };
    std::vector<std::string> first = {"", "extensions", "metrics"};
    std::set<std::string> rest;
    for (const auto& v : enabled_) {
      if (std::find(first.begin(), first.end(), v.Group) == first.end()) rest.insert(v.Group);
    }
    block(first);
    block(std::vector<std::string>(rest.begin(), rest.end()));
  }
  auto multi = std::make_shared<meta::MultiRESTMapper>(std::move(delegates));
  return std::make_shared<meta::PriorityRESTMapper>(multi, std::move(resources), std::move(kinds));
}

std::string APIRegistrationManager::AllPreferredGroupVersions() const {
  base::ReaderLock lock(mu_);
  std::vector<std::string> texts;
  for (const auto& [name, g] : groups_) texts.push_back(g.GroupVersion.String());
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) out += (i ? "," : "") + texts[i];
  return out;
}

std::vector<schema::GroupVersion> APIRegistrationManager::ValidateEnvRequestedVersions() const {
  base::ReaderLock lock(mu_);
  std::vector<schema::GroupVersion> out;
  for (const auto& v : env_requested_) {
    if (!Contains(enabled_, v)) out.push_back(v);
  }
  return out;
}

std::string NotInstalledMessage(const std::vector<schema::GroupVersion>& missing) {
  std::string list = "[";
  for (size_t i = 0; i < missing.size(); ++i) list += (i ? " " : "") + Quote(missing[i].String());
  return "CORV_API_VERSIONS contains versions that are not installed: " + list + "].";
}

}  // namespace unicorv::machinery::machinery::registered
