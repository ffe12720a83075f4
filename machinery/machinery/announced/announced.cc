/*
 * Collects the announcements of an API group and its versions, then installs them into a
 * registration manager and a scheme. A factory holds one group's arguments and versions; the
 * registry keeps factories by group name and refuses repeated announcements. Installation has two
 * steps: Register validates the announcements and stores the ordered version list, and Enable
 * walks that list to add types and build the group's metadata. InstallGroup runs the whole
 * sequence for one group, while RegisterAndEnableAll does it for every factory in the registry.
 */
#include "machinery/machinery/announced/announced.h"

#include "base/log.h"
#include "fmt/format.h"
#include "machinery/apis/meta/v1/register.h"
#include "base/strings/quote.h"

namespace unicorv::machinery::machinery::announced {
namespace {

using base::strings::Quote;

// Where a kind's record is declared: the shared metadata kinds that every
// group version registers live with the metadata records; all other kinds of
// a group's scheme belong to the group being installed.
std::string ModulePath(const reflect::TypeInfo* t, const std::string& group_prefix) {
  // Built once, on the first call, and searched by pointer, so a kind is recognised by its type
  // record and not by its name. Status, for example, gives the metadata path whatever group_prefix
  // is.
  static const std::set<const reflect::TypeInfo*> shared = {
      reflect::TypeOf<apis::meta::v1::WatchEvent>(),    reflect::TypeOf<apis::meta::v1::InternalEvent>(),
      reflect::TypeOf<apis::meta::v1::ListOptions>(),   reflect::TypeOf<apis::meta::v1::ExportOptions>(),
      reflect::TypeOf<apis::meta::v1::GetOptions>(),    reflect::TypeOf<apis::meta::v1::DeleteOptions>(),
      reflect::TypeOf<apis::meta::v1::Status>(),        reflect::TypeOf<apis::meta::v1::APIVersions>(),
      reflect::TypeOf<apis::meta::v1::APIGroupList>(),  reflect::TypeOf<apis::meta::v1::APIGroup>(),
      reflect::TypeOf<apis::meta::v1::APIResourceList>()};
  return shared.count(t) ? "machinery/apis/meta/v1" : group_prefix;
}

}  // namespace

GroupMetaFactory::GroupMetaFactory(GroupMetaFactoryArgs args, const VersionToSchemeFunc& versions)
    : GroupArgs(std::move(args)) {
  // The group name is read from GroupArgs because args has already been moved from in the
  // initializer list.
  for (const auto& [name, fn] : versions) VersionArgs[name] = {GroupArgs->GroupName, name, fn};
}

// The registry receives a copy of the factory, while the returned reference is to this object, so
// chained calls work on this one. A refusal goes to LogFatal, as the return type leaves no room
// for a status.
GroupMetaFactory& GroupMetaFactory::Announce(APIGroupFactoryRegistry* registry) {
  base::Status st = registry->AnnouncePreconstructedFactory(*this);
  if (!st.ok()) base::LogFatal("{}", st.message());
  return *this;
}

// Every check comes before RegisterVersions, so a failed check leaves both the manager and
// prioritizedVersionList untouched. For a preference order of v1, v1beta1 and announced versions
// v1, v1beta1, v2alpha1, the stored list is v1, v1beta1, v2alpha1.
base::Status GroupMetaFactory::Register(registered::APIRegistrationManager* m) {
  // Versions may be announced before their group, so a factory can still lack its group arguments
  // here. This has to be tested before GroupArgs is dereferenced below.
  if (!GroupArgs) {
    std::string names;
    for (const auto& [n, v] : VersionArgs) names += (names.empty() ? "" : ", ") + Quote(n);
    return base::FailedPrecondition(
        "partially announced groups are not allowed, only got versions: map[string]announced.GroupVersionFactoryArgs{" +
        names + "}");
  }
  const std::string& group = GroupArgs->GroupName;
  if (VersionArgs.empty()) return base::FailedPrecondition(fmt::format("group {} announced but no versions announced", group));
  std::set<std::string> pending(GroupArgs->VersionPreferenceOrder.begin(), GroupArgs->VersionPreferenceOrder.end());
  // The set drops repeats, so a smaller size reveals them: v1, v1 gives a set of 1 against a list
  // of 2.
  if (pending.size() < GroupArgs->VersionPreferenceOrder.size()) {
    return base::FailedPrecondition(fmt::format("preference order for group {} has duplicates: [{}]", group,
                                                fmt::join(GroupArgs->VersionPreferenceOrder, " ")));
  }
  std::vector<schema::GroupVersion> prioritized;
  for (const auto& v : GroupArgs->VersionPreferenceOrder) prioritized.emplace_back(group, v);
  std::vector<schema::GroupVersion> unprioritized;
  for (const auto& [name, args] : VersionArgs) {
    if (args.GroupName != group) {
      return base::FailedPrecondition(fmt::format("found {}/{} in group {}?", args.GroupName, args.VersionName, group));
    }
    // Erasing succeeds only for a version in the preference order. After the loop, pending holds
    // the preferred versions that nobody announced, and unprioritized holds the announced ones
    // without a preference.
    if (pending.erase(args.VersionName)) continue;
    unprioritized.emplace_back(args.GroupName, args.VersionName);
  }
  // A single version without a preference has a definite place, last, so only two or more are
  // worth a warning.
  if (unprioritized.size() > 1) {
    base::LogWarning("group {} has multiple unprioritized versions: {}. They will have an arbitrary preference order!",
                     group, schema::GroupVersionsSourceText(unprioritized));
  }
  if (!pending.empty()) {
    std::string set;
    // The braces are literal text, giving for example map[v1:{} v2:{}]. The string is later passed
    // as a format argument, not as the format itself, so they are not taken for placeholders.
    for (const auto& n : pending) set += (set.empty() ? "" : " ") + n + ":{}";
    return base::FailedPrecondition(
        fmt::format("group {} has versions in the priority list that were never announced: map[{}]", group, set));
  }
  prioritized.insert(prioritized.end(), unprioritized.begin(), unprioritized.end());
  m->RegisterVersions(prioritized);
  prioritizedVersionList = std::move(prioritized);
  return base::OkStatus();
}

// Works from the list that Register stores, so Register must have succeeded on this same factory
// first. Steps done before a failure are not undone.
base::Status GroupMetaFactory::Enable(registered::APIRegistrationManager* m, runtime::Scheme* scheme) {
  std::vector<schema::GroupVersion> enabled;
  for (const auto& gv : prioritizedVersionList) {
    // A version the manager does not allow is skipped without an error, and its types are not
    // added to the scheme. The others keep their order.
    if (!m->IsAllowedVersion(gv)) continue;
    enabled.push_back(gv);
    UNICORV_RETURN_IF_ERROR(m->EnableVersions({gv}));
    auto it = VersionArgs.find(gv.Version);
    if (it != VersionArgs.end() && it->second.AddToScheme) UNICORV_RETURN_IF_ERROR(it->second.AddToScheme(scheme));
  }
  const std::string group = GroupArgs ? GroupArgs->GroupName : std::string();
  // Having no allowed version counts as success. The return comes before the internal objects are
  // added, so such a group adds nothing to the scheme.
  if (enabled.empty()) {
    UNICORV_V(4)("No version is registered for group {}", group);
    return base::OkStatus();
  }
  // A kind or conversion that failed to register leaves the group half
  // installed: the failure is the installer's, not a silent success.
  if (GroupArgs && GroupArgs->AddInternalObjectsToScheme) {
    UNICORV_RETURN_IF_ERROR(GroupArgs->AddInternalObjectsToScheme(scheme));
  }

  // The accessor and the scheme are owned elsewhere, so both shared pointers get deleters that do
  // nothing. The scheme must therefore outlive the metadata built here.
  auto accessor = std::shared_ptr<const api::meta::MetadataAccessor>(&api::meta::NewAccessor(),
                                                                       [](const api::meta::MetadataAccessor*) {});
  auto convertor = std::shared_ptr<runtime::ObjectConvertor>(scheme, [](runtime::ObjectConvertor*) {});
  auto gm = std::make_shared<registered::GroupMeta>();
  // The first enabled version becomes the group's main one. With the order v1, v1beta1 and v1 not
  // allowed, that is v1beta1.
  gm->GroupVersion = enabled.front();
  gm->GroupVersions = enabled;
  gm->SelfLinker = accessor;
  for (const auto& gv : enabled) {
    api::meta::VersionInterfaces vi;
    vi.ObjectConvertor = convertor;
    vi.MetadataAccessor = std::const_pointer_cast<api::meta::MetadataAccessor>(accessor);
    UNICORV_RETURN_IF_ERROR(gm->AddVersionInterfaces(gv, vi));
  }
  // The record is copied into the manager: the function holds its own copy of
  // the interfaces rather than a pointer to this one.
  gm->InterfacesFor = [by_version = *gm->InterfacesByVersion, versions = enabled](const schema::GroupVersion& v) {
    registered::GroupMeta view;
    view.GroupVersions = versions;
    view.InterfacesByVersion = by_version;
    return view.DefaultInterfacesFor(v);
  };
  std::string prefix = GroupArgs ? GroupArgs->ImportPrefix : std::string();
  // Needs InterfacesFor, so that must be set first. Absent kind sets are passed as empty ones.
  gm->RESTMapper = api::meta::NewDefaultRESTMapperFromScheme(
      enabled, gm->InterfacesFor, prefix, GroupArgs && GroupArgs->IgnoredKinds ? *GroupArgs->IgnoredKinds : std::set<std::string>{},
      GroupArgs && GroupArgs->RootScopedKinds ? *GroupArgs->RootScopedKinds : std::set<std::string>{},
      [scheme, prefix](const schema::GroupVersion& gv) {
        std::map<std::string, std::string> out;
        for (const auto& [kind, type] : scheme->KnownTypes(gv)) out[kind] = ModulePath(type, prefix);
        return out;
      });
  return m->RegisterGroup(*gm);
}

base::Status GroupMetaFactory::RegisterAndEnable(registered::APIRegistrationManager* m, runtime::Scheme* scheme) {
  UNICORV_RETURN_IF_ERROR(Register(m));
  return Enable(m, scheme);
}

base::Status APIGroupFactoryRegistry::AnnounceGroupVersion(GroupVersionFactoryArgs args) {
  // Creates an empty factory when the group is new, so a version can be announced before or after
  // its group.
  GroupMetaFactory& f = factories_[args.GroupName];
  if (f.VersionArgs.count(args.VersionName)) {
    return base::AlreadyExists(fmt::format("version {} in group {} has already been announced", Quote(args.VersionName),
                                           Quote(args.GroupName)));
  }
  f.VersionArgs[args.VersionName] = std::move(args);
  return base::OkStatus();
}

base::Status APIGroupFactoryRegistry::AnnounceGroup(GroupMetaFactoryArgs args) {
  GroupMetaFactory& f = factories_[args.GroupName];
  // An entry may exist already because of its versions alone; only group arguments that are
  // already set make this a repeat.
  if (f.GroupArgs) return base::AlreadyExists(fmt::format("group {} has already been announced", Quote(args.GroupName)));
  f.GroupArgs = std::move(args);
  return base::OkStatus();
}

base::Status APIGroupFactoryRegistry::AnnouncePreconstructedFactory(GroupMetaFactory f) {
  std::string name = f.GroupArgs ? f.GroupArgs->GroupName : std::string();
  // Stricter than the two functions above: an entry with only versions also blocks a complete
  // factory, which would otherwise replace them.
  if (factories_.count(name)) {
    return base::AlreadyExists(fmt::format("the group {} has already been announced.", Quote(name)));
  }
  factories_[name] = std::move(f);
  return base::OkStatus();
}

base::Status APIGroupFactoryRegistry::RegisterAndEnableAll(registered::APIRegistrationManager* m,
                                                           runtime::Scheme* scheme) {
  // The factory is taken by reference so that the list stored by Register is there for Enable. The
  // first failure ends the loop, and groups handled before it stay installed.
  for (auto& [name, f] : factories_) {
    base::Status st = f.Register(m);
    if (!st.ok()) return st.WithContext(fmt::format("error registering {}", name));
    st = f.Enable(m, scheme);
    if (!st.ok()) return st.WithContext(fmt::format("error enabling {}", name));
  }
  return base::OkStatus();
}

void InstallGroup(GroupMetaFactoryArgs args, const VersionToSchemeFunc& versions, APIGroupFactoryRegistry* registry,
                  registered::APIRegistrationManager* m, runtime::Scheme* scheme) {
  // Copied before args is moved into the factory, because the error message below still needs the
  // name.
  std::string group = args.GroupName;
  GroupMetaFactory factory(std::move(args), versions);
  base::Status st = factory.Announce(registry).RegisterAndEnable(m, scheme);
  if (!st.ok()) base::LogFatal("installing the {} group: {}", group.empty() ? "core" : group, st.message());
}

}  // namespace unicorv::machinery::machinery::announced
