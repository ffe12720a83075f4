// Engine records as runtime interface messages, and the DNS file rewrite.
// Internal to the runtime.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.pb.h"
#include "pkg/corvlet/devedaruza/libdocker/matching.h"
#include "pkg/corvlet/devedaruza/libdocker/types.h"

namespace unicorv::pkg::corvlet::devedaruza {

namespace rt = ::runtime;

base::Result<rt::Container> ToRuntimeAPIContainer(const libdocker::EngineContainerSummary& c);
base::Result<rt::PodSandbox> ContainerToRuntimeAPISandbox(const libdocker::EngineContainerSummary& c);

struct ContainerTimes {
  libdocker::Timestamp created, started, finished;
};
base::Result<ContainerTimes> GetContainerTimestamps(const libdocker::EngineContainerDetails& c);
// Nanoseconds since the epoch; the engine's unset time is 0, not a date
// before the epoch.
int64_t TimeForAPI(const libdocker::Timestamp& t);

// `text` in place of the file's content, with mode `mode`: written beside
// it, synced and renamed over it.
base::Status RewriteFile(const std::string& path, const std::string& text, int mode);
// Servers, searches and options into the file, written beside it, synced
// and renamed over it; nothing when all three are empty.
base::Status RewriteResolvFile(const std::string& path, const std::vector<std::string>& servers,
                               const std::vector<std::string>& searches, const std::vector<std::string>& options);

// Names and labels of a container of the older naming scheme in the
// current form.
base::Status ConvertLegacyNameAndLabels(std::vector<std::string>& names, std::map<std::string, std::string>& labels);

}  // namespace unicorv::pkg::corvlet::devedaruza
