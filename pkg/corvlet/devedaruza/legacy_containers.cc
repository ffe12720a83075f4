/*
 * Lists containers that lack the type label by converting their names and labels first, and finds
 * out when none remain. Both public listings build engine options and share ListLegacy, which
 * converts, selects by type and builds the runtime message. Check runs both listings unfiltered
 * and sets the done flag once they come back empty; Start repeats it on a background thread until
 * that happens or a stop is requested.
 */
#include "pkg/corvlet/devedaruza/legacy_containers.h"

#include "base/log.h"
#include "base/stop.h"
#include "machinery/reflect/print.h"
#include "pkg/corvlet/devedaruza/convert.h"
#include "pkg/corvlet/devedaruza/helpers.h"
#include "pkg/corvlet/devedaruza/sandbox_service.h"

namespace unicorv::pkg::corvlet::devedaruza {

namespace {

// Legacy containers carry no type label; the converted ones of `type` are kept.
// `unconvertible` begins the line logged for an entry that converts to no
// `Out`.
template <class Out, class Convert>
base::Result<std::vector<Out>> ListLegacy(libdocker::Interface& client, const Ctx& ctx,
                                          libdocker::EngineContainerListOptions o, const char* type, Convert convert,
                                          const char* unconvertible) {
  UNICORV_ASSIGN_OR_RETURN(auto listed, client.ListContainers(ctx, o));
  std::vector<Out> out;
  // A copy of each entry, because the conversion works on its names and labels in place.
  for (auto c : listed) {
    // This has to come before the conversion, which supplies the type label that the test further
    // down reads.
    if (c.Labels.contains(kContainerTypeLabelKey)) continue;
    if (auto st = ConvertLegacyNameAndLabels(c.Names, c.Labels); !st.ok()) {
      UNICORV_V(4)("Unable to convert legacy container {}: {}", machinery::reflect::FieldsText(c), st.message());
      // One entry that cannot be converted is left out and the rest are still listed. It shows
      // only in the verbose log, so an empty result does not prove that the engine holds no
      // unlabelled container.
      continue;
    }
    if (c.Labels[kContainerTypeLabelKey] != type) continue;
    auto conv = convert(c);
    if (!conv.ok()) {
      UNICORV_V(4)("{} {}: {}", unconvertible, machinery::reflect::FieldsText(c), conv.status().message());
      continue;
    }
    out.push_back(std::move(conv).value());
  }
  return out;
}

}  // namespace

base::Result<std::vector<rt::PodSandbox>> LegacyContainers::ListPodSandbox(const Ctx& ctx,
                                                                              const rt::PodSandboxFilter* f) {
  bool drop_ready = false;
  libdocker::EngineContainerListOptions o = SandboxListOptions(f, &drop_ready);
  UNICORV_ASSIGN_OR_RETURN(auto out, ListLegacy<rt::PodSandbox>(client_, ctx, o, kContainerTypeLabelSandbox,
                                                                ContainerToRuntimeAPISandbox,
                                                                "Unable to convert docker to runtime API sandbox"));
  // Done after the conversion because state() exists only on the converted sandbox.
  if (drop_ready) std::erase_if(out, [](const rt::PodSandbox& s) { return s.state() == rt::SANDBOX_READY; });
  return out;
}

base::Result<std::vector<rt::Container>> LegacyContainers::ListContainers(const Ctx& ctx,
                                                                             const rt::ContainerFilter* f) {
  libdocker::EngineContainerListOptions o;
  // Without All the engine lists running containers only, and exited ones would be missed.
  o.All = true;
  DockerFilter filter(&o.Filters);
  if (f) {
    if (!f->id().empty()) filter.Add("id", f->id());
    if (f->has_state()) {
      static const char* states[] = {"created", "running", "exited", "unknown"};
      int s = f->state().state();
      // States 0 to 2 pick their own word; 3 and any value out of range, such as 7 or -1, pick
      // "unknown", so the index stays inside the array.
      filter.Add("status", states[s >= 0 && s < 3 ? s : 3]);
    }
    for (const auto& [k, v] : f->label_selector()) filter.AddLabel(k, v);
  }
  return ListLegacy<rt::Container>(client_, ctx, o, kContainerTypeLabelContainer, ToRuntimeAPIContainer,
                                   "Unable to convert docker container to runtime API container");
}

bool LegacyContainers::Check() {
  auto sandboxes = ListPodSandbox({}, nullptr);
  if (!sandboxes.ok()) {
    base::LogError("Failed to list legacy pod sandboxes: {}", sandboxes.status().message());
    // A failed listing is not an empty one: the flag stays unset and the next round asks again.
    return false;
  }
  auto containers = ListContainers({}, nullptr);
  if (!containers.ok()) {
    base::LogError("Failed to list legacy containers: {}", containers.status().message());
    return false;
  }
  // Both kinds have to be gone, since one flag covers both listings.
  if (sandboxes->empty() && containers->empty()) {
    MarkDone();
    UNICORV_V(2)("No legacy containers found, stop performing legacy cleanup.");
    return true;
  }
  UNICORV_V(4)("Found legacy sandboxes {}, legacy containers {}, continue legacy cleanup", sandboxes->size(),
               containers->size());
  return false;
}

void LegacyContainers::Start() {
  // The first check runs on the caller's thread, so with nothing left no thread is started.
  if (Check()) return;
  // The thread uses `this`. The jthread is the last member and so is destroyed first, which
  // requests a stop and joins before the flag and the client reference go away.
  task_ = std::jthread([this](std::stop_token stop) {
    while (base::SleepFor(stop, std::chrono::seconds(10))) {
      if (Check()) return;
    }
  });
}

}  // namespace unicorv::pkg::corvlet::devedaruza
