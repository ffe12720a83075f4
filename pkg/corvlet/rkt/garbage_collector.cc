// Garbage collection: unit files without a pod, broken and orphaned
// inactive pods, and the oldest inactive pods over the count limit.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/apis/meta/v1/time.h"
#include "machinery/util/errors/errors.h"
#include "pkg/corvlet/rkt/garbage_collector.h"

namespace unicorv::pkg::corvlet::rkt {
namespace {

using base::strings::Quote;
namespace errs = ::unicorv::machinery::util::errors;

// Removes what dead rkt pods leave on the node. GarbageCollect lists the unit files and then the
// pods, picks the pods to remove, and hands each to RemovePod, while a unit file without a pod
// goes straight to CleanupByPodID. Pods in the embryo, preparing or running state are left alone;
// those in other states can be removed. A failed removal step is noted and the rest still run, so
// one stuck pod does not hold up the others. The unit file feeds the network and marker steps and
// has to outlive them.
bool IsActive(v1alpha::PodState s) {
  return s == v1alpha::POD_STATE_EMBRYO || s == v1alpha::POD_STATE_PREPARING || s == v1alpha::POD_STATE_RUNNING;
}

// A missing annotation and an empty value both come back as "", which GarbageCollect takes as the
// sign of a broken pod.
std::string PodUIDOf(const v1alpha::Pod& p) {
  for (const auto& a : p.annotations()) {
    if (a.key() == kPodUIDAnno) return a.value();
  }
  return "";
}

// A file that is already gone counts as a failure too: unlink reports ENOENT and nothing here
// filters it out.
base::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::ErrnoStatus(errno, "remove " + path);
  return base::OkStatus();
}

// Joins with single spaces inside brackets: "a" and "b" give "[a b]".
std::string List(const std::vector<std::string>& errors) { return fmt::format("[{}]", fmt::join(errors, " ")); }

}  // namespace

bool PodsByCreatedAt(const v1alpha::Pod* a, const v1alpha::Pod* b) { return a->created_at() < b->created_at(); }

// Runs every step whatever fails and returns one message per failed step, so an empty vector means
// full success. It needs only the UUID, which lets it serve unit files whose pod is gone as well
// as RemovePod.
std::vector<std::string> GarbageCollector::CleanupByPodID(const std::string& uuid) {
  std::vector<std::string> errors;
  std::string unit = MakePodServiceFileName(uuid);
  std::string file = core_.ServiceFilePath(unit);
  if (auto st = network_.CleanupPodNetworkFromServiceFile(file); !st.ok()) {
    errors.push_back(fmt::format("rkt: Failed to clean up pod network from service {}: {}, the network may not be around already",
                                 Quote(unit), st.message()));
  }
  // systemd goes on listing a failed unit until that state is reset, even once its file is gone.
  if (auto st = core_.systemd->ResetFailedUnit(unit); !st.ok()) {
    errors.push_back(fmt::format("rkt: Failed to reset the failed systemd service {}: {}", Quote(unit), st.message()));
  }
  // The marker's place is read from the unit file, so it goes first.
  if (auto marker = RemoveFinishedMarkerFile(unit); !marker.ok()) {
    errors.push_back(fmt::format("rkt: Failed to remove finished file {} for unit {}: {}", Quote(unit), Quote(uuid),
                                 marker.message()));
  }
  // Last, because the steps above work from this file.
  if (auto st = RemoveFile(file); !st.ok()) {
    errors.push_back(
        fmt::format("rkt: Failed to remove service file {} for pod {}: {}", Quote(file), Quote(uuid), st.message()));
  }
  return errors;
}

base::Status GarbageCollector::RemoveFinishedMarkerFile(const std::string& unit) {
  // The path takes two IDs: the one stored in the unit file gives the pod's directory, and the rkt
  // UUID comes from the unit's name. If the unit file cannot be read, nothing is removed.
  UNICORV_ASSIGN_OR_RETURN(auto d, units_.GetCorvaneDirective(core_.ServiceFilePath(unit)));
  return RemoveFile(PodFinishedMarkerPath(core_.o.helper->GetPodDir(d.id), GetRktUUIDFromServiceFileName(unit)));
}

std::vector<std::string> GarbageCollector::RemoveTerminationFiles(const v1alpha::Pod& pod) {
  std::vector<std::string> errors;
  for (const auto& app : pod.apps()) {
    for (const auto& a : app.annotations()) {
      // The annotation's value is itself the path to unlink; an app without the annotation adds
      // nothing.
      if (a.key() != kTerminationPathAnno) continue;
      if (auto st = RemoveFile(a.value()); !st.ok()) {
        errors.push_back(fmt::format("rkt: Failed to remove for pod {} container file {}", Quote(pod.id()), st.message()));
      }
    }
  }
  return errors;
}

base::Status GarbageCollector::RemovePod(const v1alpha::Pod& pod) {
  UNICORV_V(4)("rkt: GC is removing pod {}", Quote(pod.id()));
  std::vector<errs::Error> errors;
  if (auto e = CleanupByPodID(pod.id()); !e.empty()) {
    errors.push_back(base::UnknownError(fmt::format("rkt: Failed to remove pod {}: {}", Quote(pod.id()), List(e))));
  }
  if (auto term = RemoveTerminationFiles(pod); !term.empty()) {
    errors.push_back(base::UnknownError(
        fmt::format("rkt: Failed to clean up pod TerminationMessageFile {}: {}", Quote(pod.id()), List(term))));
  }
  // Runs even when the cleanup above failed. A unit file left behind then has no pod, so a later
  // pass finds it in the loop over unit files.
  if (auto out = core_.RunCommand(nullptr, {"rm", pod.id()}); !out.ok()) {
    errors.push_back(
        base::UnknownError(fmt::format("rkt: Failed to remove pod {}: {}", Quote(pod.id()), out.status().message())));
  }
  return errs::NewAggregate(errors).ToStatus();
}

base::Status GarbageCollector::GarbageCollect(const container::ContainerGCPolicy& policy, bool all_sources_ready, bool) {
  UNICORV_V(4)("rkt: Garbage collecting triggered with policy {{{} {} {}}}",
               machinery::apis::meta::v1::Duration{std::chrono::nanoseconds(policy.MinAge).count()}.String(),
               policy.MaxPerPodContainer, policy.MaxContainers);
  // Read before the pods: in the opposite order, a pod created between the two listings would have
  // a unit file but no entry in the pod list, and its file would be taken for an orphan.
  UNICORV_ASSIGN_OR_RETURN(auto files, units_.GetPodSystemdServiceFiles());
  v1alpha::ListPodsRequest req;
  auto* kv = req.add_filters()->add_annotations();
  kv->set_key(kManagedByAnno);
  kv->set_value("true");
  auto resp = core_.apisvc->ListPods(req, core_.RequestDeadline());
  // Going on without a pod list would leave `all_ids` empty and make every unit file look
  // orphaned, those of running pods included.
  if (!resp.ok()) {
    base::LogError("rkt: Failed to list pods: {}", resp.status().message());
    return resp.status();
  }
  std::set<std::string> all_ids;
  // Both hold pointers into `resp`, which must stay alive and unchanged until the last removal.
  std::vector<const v1alpha::Pod*> candidates, inactive;
  int64_t dead = 0;
  for (const auto& p : resp->pods()) {
    // Recorded before the state check, so that the unit files of active pods are kept.
    all_ids.insert(p.id());
    if (IsActive(p.state())) continue;
    std::string uid = PodUIDOf(p);
    if (uid.empty()) {
      base::LogError("rkt: Cannot get the UID of pod {}, pod is broken, will remove it", Quote(p.id()));
      candidates.push_back(&p);
      continue;
    }
    bool known = core_.o.pod_by_uid && core_.o.pod_by_uid(uid).has_value();
    // Until all sources are ready, a pod the agent does not know may simply not have been reported
    // yet, so it is treated like a known one and goes only by age and count.
    if (!known && all_sources_ready) {
      candidates.push_back(&p);
    } else {
      inactive.push_back(&p);
      dead += p.apps_size();
    }
  }
  std::vector<errs::Error> errors;
  for (const auto& f : files) {
    std::string uuid = GetRktUUIDFromServiceFileName(f);
    if (all_ids.count(uuid)) continue;
    UNICORV_V(4)("rkt: No rkt pod found for service file {}, will remove it", Quote(f));
    if (auto e = CleanupByPodID(uuid); !e.empty()) {
      errors.push_back(base::UnknownError(fmt::format("rkt: Failed to clean up rkt pod {}: {}", Quote(uuid), List(e))));
    }
  }
  std::stable_sort(inactive.begin(), inactive.end(), PodsByCreatedAt);
  auto now = Clock::now();
  for (const auto* p : inactive) {
    // Whole pods go, but containers are counted. With a limit of 3 and three old enough pods of 2
    // apps each, `dead` runs 6, 4, 2: two pods are removed and the newest stays.
    if (dead <= policy.MaxContainers) break;
    auto created = Clock::time_point(std::chrono::nanoseconds(p->created_at()));
    if (created + std::chrono::duration_cast<Clock::duration>(policy.MinAge) < now) {
      candidates.push_back(p);
      dead -= p->apps_size();
    }
  }
  for (const auto* p : candidates) {
    if (auto st = RemovePod(*p); !st.ok()) {
      errors.push_back(base::UnknownError(fmt::format("rkt: Failed to clean up rkt pod {}: {}", Quote(p->id()), st.message())));
    }
  }
  return errs::NewAggregate(errors).ToStatus();
}

}  // namespace unicorv::pkg::corvlet::rkt
