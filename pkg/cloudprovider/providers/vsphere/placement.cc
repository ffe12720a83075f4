// Storage-policy placement: the policy service is asked which of the
// datastores shared by every cluster VM's host satisfy a policy.
#include "pkg/cloudprovider/providers/vsphere/placement.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "base/strings/quote.h"
#include "pkg/cloudprovider/providers/vsphere/session.h"
#include "pkg/cloudprovider/providers/vsphere/vsphere.h"

namespace unicorv::pkg::cloudprovider::vsphere {

// Scans every result instead of stopping at the first match, because one hub may come back in
// several results. Only the ID is compared, not the hub type. A datastore without faults and one
// that was not judged both give an empty string.
std::string NonCompatibleDatastoreFaultMsg(const std::vector<PlacementResult>& results, const MoRef& ds) {
  std::string out;
  for (const auto& r : results) {
    if (r.hub_id != ds.value) continue;
    for (const auto& f : r.faults) out += f;
  }
  return out;
}

const DatastoreInfo* MostFreeDatastore(const std::vector<DatastoreInfo>& infos) {
  if (infos.empty()) return nullptr;
  // Starting below zero lets a datastore with 0 free bytes be chosen, and the strict comparison
  // keeps the earlier of two equals. Free space 5, 9, 9, 0 moves `at` to 0, then to 1, where it
  // stays.
  int64_t best = -1;
  size_t at = 0;
  for (size_t i = 0; i < infos.size(); ++i) {
    if (infos[i].free_space > best) {
      best = infos[i].free_space;
      at = i;
    }
  }
  // Points into `infos`, so the result is valid only as long as the caller's vector lives
  // unchanged.
  return &infos[at];
}

std::vector<std::string> Intersect(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  for (const auto& x : a) {
    if (std::find(b.begin(), b.end(), x) != b.end()) out.push_back(x);
  }
  return out;
}

namespace {

// The fixed entry point of the policy service; the references to its other managers are read from
// its answer.
const MoRef kPbmServiceInstance{"PbmServiceInstance", "ServiceInstance"};

// The hubs of the results with (`faulty`) or without faults, as datastores.
std::vector<MoRef> Hubs(const std::vector<PlacementResult>& results, bool faulty) {
  std::vector<MoRef> out;
  for (const auto& r : results) {
    // With `faulty` false this keeps results whose fault list is empty (true != false); with
    // `faulty` true it keeps those with at least one fault (false != true).
    if (r.faults.empty() != faulty) out.push_back({r.hub_type, r.hub_id});
  }
  return out;
}

}  // namespace

base::Result<std::unique_ptr<VSphere::Spbm>> VSphere::NewSpbm(Session& s) {
  auto p = std::make_unique<Spbm>();
  UNICORV_ASSIGN_OR_RETURN(const std::string url, Endpoint("/pbm/sdk"));
  // No separate login is made for the policy service: its client is given the cookie of the
  // vCenter session, so `s` has to be logged in by then.
  p->soap = std::make_unique<SoapClient>(http_, url, cfg_.RoundTripperCount, s_.request_timeout, "urn:pbm",
                                         s.soap->SessionCookie());
  UNICORV_ASSIGN_OR_RETURN(auto content, p->soap->Call("PbmRetrieveServiceContent", kPbmServiceInstance));
  const XmlElement* ret = content.Child("returnval");
  // Each look-up passes a missing parent on as null, so an incomplete answer ends in the
  // Unavailable below and not in a null dereference.
  const XmlElement* pm = ret ? ret->Child("profileManager") : nullptr;
  const XmlElement* ps = ret ? ret->Child("placementSolver") : nullptr;
  if (!pm || !ps) return base::Unavailable("vSphere: the policy service names no profile manager or placement solver");
  p->profile_manager = MoRefOf(*pm);
  p->placement_solver = MoRefOf(*ps);
  return p;
}

base::Result<std::string> VSphere::PolicyID(Spbm& p, const std::string& name) {
  // The service lists profiles by ID only, so finding one by name takes two calls: this one for
  // the IDs of the storage requirement profiles, then one for their contents.
  UNICORV_ASSIGN_OR_RETURN(auto ids, p.soap->Call("PbmQueryProfile", p.profile_manager,
                                                  "<resourceType><resourceType>STORAGE</resourceType></resourceType>"
                                                  "<profileCategory>REQUIREMENT</profileCategory>"));
  std::string wanted;
  for (const XmlElement* id : ids.All("returnval")) {
    wanted += "<profileIds><uniqueId>" + XmlEscape(id->Text("uniqueId")) + "</uniqueId></profileIds>";
  }
  // With no profile at all the second call is skipped and the name is reported as not found.
  if (!wanted.empty()) {
    UNICORV_ASSIGN_OR_RETURN(auto profiles, p.soap->Call("PbmRetrieveContent", p.profile_manager, wanted));
    for (const XmlElement* profile : profiles.All("returnval")) {
      const XmlElement* id = profile->Child("profileId");
      // The name must match exactly, including case; the first match wins, and a profile without
      // an ID is passed over.
      if (profile->Text("name") == name && id) return id->Text("uniqueId");
    }
  }
  return base::NotFound(fmt::format("no pbm profile found with name: {}", base::strings::Quote(name)));
}

// Asks about the shared datastores only. One that some cluster VM's host cannot reach is therefore
// missing from the results, which is not the same as being refused.
base::Result<std::vector<PlacementResult>> VSphere::PlacementCompatibility(Session& s, Spbm& p,
                                                                          const std::string& policy_id) {
  UNICORV_ASSIGN_OR_RETURN(auto shared, SharedDatastores(s));
  std::string params;
  for (const auto& ds : shared) {
    params += "<hubsToSearch><hubType>" + XmlEscape(ds.type) + "</hubType><hubId>" + XmlEscape(ds.value) +
              "</hubId></hubsToSearch>";
  }
  params += R"(<requirements xsi:type="PbmPlacementCapabilityProfileRequirement"><profileId><uniqueId>)" +
            XmlEscape(policy_id) + "</uniqueId></profileId></requirements>";
  UNICORV_ASSIGN_OR_RETURN(auto answer, p.soap->Call("PbmCheckRequirements", p.placement_solver, params));
  std::vector<PlacementResult> out;
  for (const XmlElement* r : answer.All("returnval")) {
    PlacementResult pr;
    if (const XmlElement* hub = r->Child("hub")) {
      pr.hub_type = hub->Text("hubType");
      pr.hub_id = hub->Text("hubId");
    }
    // Each error element adds an entry even if its message is empty, because a non-empty fault
    // list is what marks the hub as incompatible.
    for (const XmlElement* e : r->All("error")) pr.faults.push_back(e->Text("localizedMessage"));
    out.push_back(std::move(pr));
  }
  return out;
}

// Results carry only IDs, so the refused hubs are read back for their names. No value means that
// the datastore was not found among the refused: it may be compatible or may not have been judged
// at all.
std::optional<MoRef> VSphere::UserDatastoreNonCompatible(Session& s, const std::vector<PlacementResult>& results,
                                                         const std::string& name) {
  for (const auto& info : NonCompatibleDatastores(s, results)) {
    if (info.name == name) return info.ref;
  }
  return std::nullopt;
}

base::Result<std::vector<DatastoreInfo>> VSphere::CompatibleDatastores(Session& s,
                                                                      const std::vector<PlacementResult>& results) {
  auto hubs = Hubs(results, false);
  if (hubs.empty()) return base::NotFound("There are no compatible datastores that satisfy the storage policy requirements");
  return DatastoreInfos(s, hubs);
}

std::vector<DatastoreInfo> VSphere::NonCompatibleDatastores(Session& s, const std::vector<PlacementResult>& results) {
  auto hubs = Hubs(results, true);
  if (hubs.empty()) return {};
  auto infos = DatastoreInfos(s, hubs);
  // A failed read gives an empty list here, as the return type carries no status.
  return infos.ok() ? std::move(*infos) : std::vector<DatastoreInfo>{};
}

base::Result<std::vector<DatastoreInfo>> VSphere::DatastoreInfos(Session& s, const std::vector<MoRef>& refs) {
  UNICORV_ASSIGN_OR_RETURN(auto objs, s.Properties(refs, "Datastore", {"info"}));
  std::vector<DatastoreInfo> out;
  for (const auto& o : objs) {
    const XmlElement* info = o.Get("info");
    // Objects without an "info" are left out, so the result can be shorter than `refs` and must be
    // matched by `ref`, not by index.
    if (!info) continue;
    // strtoll gives 0 for an empty or non-numeric text, so such a datastore ranks behind any with
    // space left.
    out.push_back({o.obj, info->Text("name"), std::strtoll(info->Text("freeSpace").c_str(), nullptr, 10)});
  }
  return out;
}

base::Result<MoRef> VSphere::FindDatastore(Session& s, const MoRef& dc, const std::string& name) {
  auto exact = s.FindByPath(cfg_.Datacenter + "/datastore/" + name);
  // The search by name is only for a plain name that the path look-up did not find. Other errors
  // are passed on, and a name with a slash is itself a path, which no datastore's own name would
  // match.
  if (exact.ok() || exact.status().code() != base::Code::kNotFound || name.find('/') != std::string::npos) {
    return exact;
  }
  // The datacenter's own list also holds datastores filed in a folder or datastore cluster, which
  // the direct path misses.
  UNICORV_ASSIGN_OR_RETURN(auto answer, s.Property(dc, "datastore"));
  std::vector<MoRef> refs;
  if (const XmlElement* val = ValOf(answer)) {
    for (const auto& child : val->children) refs.push_back(MoRefOf(child));
  }
  if (refs.empty()) return exact;
  UNICORV_ASSIGN_OR_RETURN(auto infos, DatastoreInfos(s, refs));
  std::vector<MoRef> named;
  for (const auto& info : infos) {
    if (info.name == name) named.push_back(info.ref);
  }
  // Two folders may hold datastores of the same name; picking one could put the disk in the wrong
  // place, so the caller gets an error.
  if (named.size() > 1) {
    return base::FailedPrecondition(fmt::format("datastore '{}' resolves to {} datastores", name, named.size()));
  }
  // Without a match the caller sees the NotFound of the path look-up.
  return named.empty() ? exact : base::Result<MoRef>(named.front());
}

base::Result<MoRef> VSphere::WorkingFolder(Session& s) {
  std::string dir = VmPath("");
  // The folder itself is looked up, so a slash left by the empty VM name is cut off.
  if (dir.ends_with('/')) dir.pop_back();
  return s.FindByPath(dir);
}

base::Result<std::vector<MoRef>> VSphere::VmsInsideFolder(Session& s, const MoRef& folder) {
  UNICORV_ASSIGN_OR_RETURN(auto answer, s.Property(folder, "childEntity"));
  std::vector<MoRef> out;
  if (const XmlElement* val = ValOf(answer)) {
    for (const auto& child : val->children) {
      // Direct children only: subfolders are skipped and not searched, so VMs in them do not count
      // as cluster VMs.
      if (child.Attr("type") == "VirtualMachine") out.push_back(MoRefOf(child));
    }
  }
  return out;
}

base::Result<std::vector<MoRef>> VSphere::SharedDatastores(Session& s) {
  // Only the status matters: a wrong datacenter is reported as such before the folder below it is
  // tried.
  UNICORV_RETURN_IF_ERROR(s.FindByPath(cfg_.Datacenter).status());
  UNICORV_ASSIGN_OR_RETURN(auto folder, WorkingFolder(s));
  UNICORV_ASSIGN_OR_RETURN(auto refs, VmsInsideFolder(s, folder));
  UNICORV_ASSIGN_OR_RETURN(auto vms, s.Properties(refs, "VirtualMachine", {"name"}));
  // Unset means that no cluster VM has been seen yet, which differs from an empty list. The first
  // VM sets it and later ones can only shrink it: {a, b, c} followed by {c, b} leaves {b, c}.
  std::optional<std::vector<std::string>> shared;
  for (const auto& vm : vms) {
    const XmlElement* name = vm.Get("name");
    // The provider's own temporary VMs must not narrow the choice of datastores.
    if (!name || name->text.starts_with(kDummyVmPrefix)) continue;
    UNICORV_ASSIGN_OR_RETURN(auto ids, AccessibleDatastores(s, name->text));
    if (!shared) {
      shared = std::move(ids);
      continue;
    }
    shared = Intersect(*shared, ids);
    // No later VM can add an entry again, so the remaining hosts need not be asked.
    if (shared->empty()) return base::NotFound("No shared datastores found in the Corvane cluster");
  }
  std::vector<MoRef> out;
  // A folder without cluster VMs gives an empty list here and no error; the caller has to handle
  // that.
  for (const auto& id : shared.value_or(std::vector<std::string>{})) out.push_back({"Datastore", id});
  return out;
}

// Goes from the VM to the host it runs on and from there to that host's datastores. It returns
// bare reference values; SharedDatastores puts the "Datastore" type back.
base::Result<std::vector<std::string>> VSphere::AccessibleDatastores(Session& s, const std::string& vm_name) {
  UNICORV_ASSIGN_OR_RETURN(auto ref, VirtualMachineByName(s, vm_name));
  UNICORV_ASSIGN_OR_RETURN(auto host_answer, s.Property(ref.vm, "summary.runtime.host"));
  const XmlElement* host = ValOf(host_answer);
  // Stops here because the next request needs a host reference, and leaving the VM out would widen
  // the shared set unnoticed.
  if (!host) return base::NotFound(fmt::format("vSphere: VM {} names no host", vm_name));
  UNICORV_ASSIGN_OR_RETURN(auto ds_answer, s.Property(MoRefOf(*host), "datastore"));
  std::vector<std::string> out;
  if (const XmlElement* val = ValOf(ds_answer)) {
    for (const auto& ds : val->children) out.push_back(ds.text);
  }
  return out;
}

}  // namespace unicorv::pkg::cloudprovider::vsphere
