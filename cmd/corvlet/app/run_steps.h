// Steps of the agent's run that stand apart from building the agent: the
// lock file watch, the configuration served at /configz, the configuration
// published in the cluster, and the process settings the agent asks for.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/status.h"
#include "cmd/corvlet/app/options/options.h"
#include "pkg/util/configz/configz.h"
#include "pkg/util/oom/oom.h"

namespace unicorv::cmd::corvlet::app {

namespace componentconfig = ::unicorv::pkg::apis::componentconfig;

// Watches `path` for being opened or deleted by someone else; the first such
// event (or a watcher error) calls `contended` once. The returned thread
// ends with `stop`.
base::Result<std::jthread> WatchForLockfileContention(const std::string& path, std::function<void()> contended,
                                                      std::stop_token stop);

// Stores the configuration's "v1alpha1" form in `holder`.
base::Status SetConfigz(pkg::util::configz::Config* holder, const componentconfig::CorvletConfiguration& c);

// The text of the config map "corvlet-<host name>" in "corv-system" under
// the key "corvlet.config".
base::Result<std::string> GetRemoteCorvletConfig(const options::CorvletServer& s);
// The configuration a remote text gives: decoded as "v1alpha1", defaulted,
// converted to the internal form.
base::Result<componentconfig::CorvletConfiguration> DecodeCorvletConfig(const std::string& text);

// Every `period` (the first time one period after the start) fetches the
// remote text; a text that differs from `current` byte for byte calls
// `changed` once and ends the loop. Ends with `stop`.
using RemoteFetch = std::function<base::Result<std::string>()>;
std::jthread StartCorvletConfigSyncLoop(RemoteFetch fetch, std::string current, std::chrono::milliseconds period,
                                        std::function<void()> changed, std::stop_token stop);

// The agent manages cgroups, mounts and the packet filter: run by another
// user than root it says so as an error and goes on.
void CheckPermissions(unsigned uid);

// The agent's own OOM score adjustment; a failure is logged and ignored.
void ApplyOwnOOMScore(pkg::util::oom::OOMAdjuster& adjuster, int score);
// The open-file limit of the process, soft and hard; 0 or less leaves it.
base::Status SetMaxOpenFiles(int64_t n);

}  // namespace unicorv::cmd::corvlet::app
