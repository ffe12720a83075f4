// Engine container names of sandboxes and containers: the runtime keeps no
// database of its own, the interface's metadata lives in the name
// ("cvz_POD_<pod>_<namespace>_<uid>_<attempt>", "cvz_<container>_<pod>_..."),
// and one recovery for a name the engine reports as taken.
//
// Thread safety: pure functions, except the recovery, which calls the engine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"
#include "pkg/corvlet/apis/cri/v1alpha1/runtime/api.pb.h"
#include "pkg/corvlet/devedaruza/libdocker/client.h"

namespace unicorv::pkg::corvlet::devedaruza {

namespace rt = ::runtime;

inline constexpr char kCorvanePrefix[] = "cvz";
inline constexpr char kSandboxContainerName[] = "POD";

std::string MakeSandboxName(const rt::PodSandboxConfig& s);
std::string MakeContainerName(const rt::PodSandboxConfig& s, const rt::ContainerConfig& c);
// The name, "_" and 8 lower-case hex digits drawn from the process-wide
// pseudo-random source.
std::string RandomizeName(const std::string& name);
base::Result<uint32_t> ParseUint32(std::string_view s);
base::Result<rt::PodSandboxMetadata> ParseSandboxName(std::string_view name);
base::Result<rt::ContainerMetadata> ParseContainerName(std::string_view name);

// After a failed create: when the engine named a container that holds the
// name, that container is removed; only when the engine cannot find it any
// more is the create repeated once under a randomized name. Otherwise the
// first error comes back.
base::Result<libdocker::EngineContainerCreateResponse> RecoverFromCreationConflictIfNeeded(
    libdocker::Interface& client, const libdocker::CallContext& ctx, libdocker::EngineContainerCreateConfig& config,
    const base::Status& err);

}  // namespace unicorv::pkg::corvlet::devedaruza
