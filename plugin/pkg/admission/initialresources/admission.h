// InitialResources: a new pod's containers that ask for no CPU or memory
// get a request estimated from what containers of the same image used
// before: a percentile of the usage samples of the exact image and tag in
// the last week, or, with too few of those, of the image with any tag in
// the last 30 days. What it set is noted in the pod's
// "corvane.internal/initial-resources" annotation. Without a usage source
// (none is configured in this cluster unless one is handed over), or with
// too few samples, pods pass as they are.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "base/status.h"
#include "server/admission/plugins.h"

namespace unicorv::plugin::pkg::admission::initialresources {

namespace sadmission = server::admission;

inline constexpr char kPluginName[] = "InitialResources";
inline constexpr char kAnnotation[] = "corvane.internal/initial-resources";
// Fewer samples than this are not trusted.
inline constexpr int64_t kSamplesThreshold = 30;
inline constexpr base::clock::Duration kWeek = std::chrono::hours(24 * 7);
inline constexpr base::clock::Duration kMonth = std::chrono::hours(24 * 30);

enum class Kind { kCPU, kMemory };

// Historical usage: CPU in millicores, memory in bytes.
class DataSource {
 public:
  virtual ~DataSource() = default;
  struct Usage {
    int64_t value = 0;
    int64_t samples = 0;
  };
  // The `percentile` of the usage of containers running `image` (with its
  // tag when `exact_tag`, else with any tag), in `ns` ("" for all), between
  // the two times.
  virtual base::Result<Usage> GetUsagePercentile(Kind kind, int percentile, const std::string& image,
                                                 const std::string& ns, bool exact_tag, base::clock::Time start,
                                                 base::clock::Time end) = 0;
};

// The plugin's settings from the command line of the process (the launcher's
// --ir-* options). Written while the command line is parsed, before any API
// server is built; read by the plugin's factory. No usage data source is
// built, so the source and its connection settings are kept but reach none.
struct Settings {
  std::string data_source = "influxdb";
  int percentile = 90;
  bool namespace_only = false;
  std::string influxdb_host, user, password, dbname, hawkular;
};
Settings& ProcessSettings();

void Register(sadmission::Plugins& plugins);

class Plugin final : public sadmission::Interface {
 public:
  struct Options {
    int percentile = 90;
    bool namespace_only = false;  // estimate from the pod's namespace alone
    base::clock::Clock* clock = nullptr;  // null: real
  };
  explicit Plugin(Options options) : options_(options) {}

  sadmission::Error Admit(const sadmission::request::Context& ctx, const sadmission::Attributes& a) override;
  bool Handles(sadmission::Operation op) const override { return op == sadmission::Operation::kCreate; }

  void SetDataSource(std::shared_ptr<DataSource> source) { source_ = std::move(source); }

 private:
  // The estimate, none when the source has too few samples; a source error
  // is logged and counts as none.
  std::optional<int64_t> Estimate(Kind kind, const std::string& image, const std::string& ns);

  const Options options_;
  std::shared_ptr<DataSource> source_;
};

}  // namespace unicorv::plugin::pkg::admission::initialresources
