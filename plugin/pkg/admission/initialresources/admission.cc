/*
 * Fills in missing CPU and memory requests on new pods from past usage of the same image. Admit
 * walks the pod's containers and calls Estimate for each resource that has neither a request nor a
 * limit; Estimate queries the data source and gives up quietly on errors or thin data. The factory
 * copies the process settings into the plugin's options when it runs but hands over no data
 * source, and without one Admit returns at once.
 */
#include "plugin/pkg/admission/initialresources/admission.h"

#include <vector>

#include "base/log.h"
#include "fmt/format.h"
#include "pkg/api/types.h"

namespace unicorv::plugin::pkg::admission::initialresources {

namespace api = ::unicorv::pkg::api;
namespace resource = machinery::api::resource;
using sadmission::Error;

Settings& ProcessSettings() {
  // Allocated once on first use and not deleted, so the reference stays valid until the process
  // ends. The fields have no lock, so writes must be finished before the factory reads them.
  static Settings* s = new Settings();
  return *s;
}

void Register(sadmission::Plugins& plugins) {
  plugins.Register(kPluginName, [](const std::optional<std::string>&) -> base::Result<sadmission::InterfacePtr> {
    const Settings& s = ProcessSettings();
    base::LogWarning("InitialResources: no usage data source is built (data source \"{}\"); pods pass unchanged",
                     s.data_source);
    Plugin::Options o;
    o.percentile = s.percentile;
    o.namespace_only = s.namespace_only;
    return sadmission::InterfacePtr(std::make_shared<Plugin>(o));
  });
}

std::optional<int64_t> Plugin::Estimate(Kind kind, const std::string& image, const std::string& ns) {
  base::clock::Clock& clock = options_.clock ? *options_.clock : base::clock::RealClock::Get();
  // Read once, so both windows end at the same instant.
  const base::clock::Time now = clock.Now();
  const std::string where = options_.namespace_only ? ns : "";
  // The exact tag over a week first, then any tag over a month.
  for (auto [exact, period] : {std::pair{true, kWeek}, std::pair{false, kMonth}}) {
    auto usage = source_->GetUsagePercentile(kind, options_.percentile, image, where, exact, now - period, now);
    // An error in the first query ends the estimate; the wider window is not tried.
    if (!usage.ok()) {
      base::LogWarning("InitialResources: usage of image {} unavailable: {}", image, usage.status().message());
      return std::nullopt;
    }
    // Exactly 30 samples are enough. With 5 in the week and 500 in the month, the second round
    // supplies the value.
    if (usage->samples >= kSamplesThreshold) return usage->value;
  }
  return std::nullopt;
}

// Edits the pod in place and returns no error on any path, so it never rejects a pod.
Error Plugin::Admit(const sadmission::request::Context&, const sadmission::Attributes& a) {
  const auto& r = a.GetResource();
  if (!source_ || !r.Group.empty() || r.Resource != "pods" || !a.GetSubresource().empty() || !a.GetObject()) return {};
  auto* pod = a.GetObject()->As<api::Pod>();
  if (!pod) return {};
  std::vector<std::string> notes;
  struct List {
    const char* what;
    std::vector<api::Container>& containers;
  };
  // List holds references, so the changes reach the pod itself. Init containers come first, and so
  // do their notes.
  for (const List& l : {List{"init container", pod->Spec.InitContainers}, List{"container", pod->Spec.Containers}}) {
    for (auto& c : l.containers) {
      std::vector<std::string> set;
      auto& requests = c.Resources.Requests;
      // A limit alone also counts as set, so a container with just a CPU limit gets no estimated
      // CPU request.
      auto has = [&](const char* name) { return requests.contains(name) || c.Resources.Limits.contains(name); };
      if (!has(api::kResourceCPU)) {
        if (auto m = Estimate(Kind::kCPU, c.Image, a.GetNamespace())) {
          // CPU estimates are in millicores: 250 becomes 250m. Memory below is in whole bytes.
          requests[api::kResourceCPU] = resource::Quantity::FromMilli(*m, resource::Format::kDecimalSI);
          set.push_back("cpu");
        }
      }
      if (!has(api::kResourceMemory)) {
        if (auto b = Estimate(Kind::kMemory, c.Image, a.GetNamespace())) {
          requests[api::kResourceMemory] = resource::Quantity::FromInt(*b, resource::Format::kDecimalSI);
          set.push_back("memory");
        }
      }
      // Gives, for example, "cpu, memory request for container web".
      if (!set.empty()) notes.push_back(fmt::format("{} request for {} {}", fmt::join(set, ", "), l.what, c.Name));
    }
  }
  if (!notes.empty()) {
    pod->ObjectMeta.Annotations[kAnnotation] = "Initial Resources plugin set: " + fmt::format("{}", fmt::join(notes, "; "));
  }
  return {};
}

}  // namespace unicorv::plugin::pkg::admission::initialresources
