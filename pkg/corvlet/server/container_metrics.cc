/*
 * Serves container CPU and memory figures, and the machine's memory, as metrics text. The handler
 * owns a registry with one collector, which reads the host's statistics each time it is asked to
 * collect. Container samples carry a fixed set of labels, filled from the container's reference,
 * image and runtime labels.
 */
#include "pkg/corvlet/server/container_metrics.h"

#include <memory>

#include "base/log.h"
#include "base/metrics/metrics.h"

namespace unicorv::pkg::corvlet::server {
namespace {

namespace mx = ::unicorv::base::metrics;

// Both the descriptions and the label values in Collect follow this order, so a name added here
// reaches both; ContainerPrometheusLabels must then supply its value or it stays empty.
const std::vector<std::string> kLabelNames = {"container_name", "id", "image", "name", "namespace", "pod_name"};

class ContainerCollector final : public mx::Collector {
 public:
  explicit ContainerCollector(HostInterface* host)
      : host_(host),
        cpu_(mx::NewDesc({.Name = "container_cpu_usage_seconds_total", .Help = "Cumulative cpu time consumed in seconds."},
                         mx::Type::kCounter, kLabelNames)),
        mem_(mx::NewDesc({.Name = "container_memory_usage_bytes", .Help = "Current memory usage in bytes."},
                         mx::Type::kGauge, kLabelNames)),
        ws_(mx::NewDesc({.Name = "container_memory_working_set_bytes", .Help = "Current working set in bytes."},
                        mx::Type::kGauge, kLabelNames)),
        machine_(mx::NewDesc({.Name = "machine_memory_bytes", .Help = "Amount of memory installed on the machine."},
                             mx::Type::kGauge, {})) {}

  std::vector<mx::Desc> Describe() const override { return {cpu_, mem_, ws_, machine_}; }

  void Collect(std::vector<mx::Family>& out) const override {
    mx::Family cpu{cpu_.fq_name, cpu_.help, cpu_.type, {}}, mem{mem_.fq_name, mem_.help, mem_.type, {}},
        ws{ws_.fq_name, ws_.help, ws_.type, {}};
    // An error is logged but does not end the collection: containers returned along with it are
    // still reported, and so is the machine's memory.
    auto [infos, err] = host_->GetRawContainerInfo("/", {.NumStats = 1}, true);
    if (!err.ok()) base::LogError("failed to get container info: {}", err.message());
    for (const auto& [name, info] : infos) {
      // Without a sample there is nothing to report, and back() below needs at least one.
      if (info.Stats.empty()) continue;
      auto labels = ContainerPrometheusLabels(info);
      std::vector<std::string> values;
      // operator[] yields an empty string for a label the container lacks, so each sample has a
      // value for every name. A container outside any pod gets an empty pod_name, for example.
      for (const auto& l : kLabelNames) values.push_back(labels[l]);
      const auto& s = info.Stats.back();
      // The usage is counted in nanoseconds and the metric in seconds: 2500000000 becomes 2.5.
      if (s.Cpu) cpu.samples.push_back(mx::MakeSample(cpu_, static_cast<double>(s.Cpu->Usage.Total) / 1e9, values));
      if (s.Memory) {
        mem.samples.push_back(mx::MakeSample(mem_, static_cast<double>(s.Memory->Usage), values));
        ws.samples.push_back(mx::MakeSample(ws_, static_cast<double>(s.Memory->WorkingSet), values));
      }
    }
    for (auto* f : {&cpu, &mem, &ws}) {
      // A family without samples is left out altogether, rather than written as a bare heading.
      if (!f->samples.empty()) out.push_back(std::move(*f));
    }
    // When the machine's data cannot be had, this metric is dropped without a log line.
    if (auto m = host_->GetCachedMachineInfo(); m.ok()) {
      out.push_back({machine_.fq_name, machine_.help, machine_.type,
                     {mx::MakeSample(machine_, static_cast<double>(m->MemoryCapacity))}});
    }
  }

 private:
  // Not owned: the host must outlive the collector, and with it the handler that holds the
  // registry.
  HostInterface* host_;
  mx::Desc cpu_, mem_, ws_, machine_;
};

}  // namespace

// Only "id" is always present; the others are set when their source exists. "name" takes the first
// alias, and the pod labels come from the container's own labels under the io.corvane keys.
std::map<std::string, std::string> ContainerPrometheusLabels(const sc::ContainerInfo& info) {
  std::map<std::string, std::string> l{{"id", info.Ref.Name}};
  if (!info.Ref.Aliases.empty()) l["name"] = info.Ref.Aliases.front();
  if (!info.Spec.Image.empty()) l["image"] = info.Spec.Image;
  const std::pair<const char*, const char*> from_labels[] = {{"pod_name", "io.corvane.pod.name"},
                                                             {"namespace", "io.corvane.pod.namespace"},
                                                             {"container_name", "io.corvane.container.name"}};
  for (const auto& [metric, label] : from_labels) {
    if (auto it = info.Spec.Labels.find(label); it != info.Spec.Labels.end()) l[metric] = it->second;
  }
  return l;
}

// Each call makes a registry of its own, so the answer holds these metrics alone. The handler's
// captured share keeps registry and collector alive.
base::http::Handler ContainerMetricsHandler(HostInterface* host) {
  auto registry = std::make_shared<mx::Registry>();
  registry->MustRegister(std::make_shared<ContainerCollector>(host));
  return [registry](base::http::ServerRequest&, base::http::ResponseWriter& w) {
    base::http::Response r{base::http::bh::status::ok, 11};
    r.set(base::http::bh::field::content_type, std::string(mx::kTextContentType));
    r.body() = registry->TextExposition();
    (void)w.Send(std::move(r));
  };
}

}  // namespace unicorv::pkg::corvlet::server
