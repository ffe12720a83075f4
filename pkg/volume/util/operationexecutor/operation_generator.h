// The operations the executor starts, built in two phases: generation on
// the caller's thread finds the plug-in and makes its objects (a failure is
// returned and nothing runs); the operation itself, on its own thread, does
// the slow work, logs it, records events on the pod and records each step
// that succeeded through the caller's updater.
//
// Thread safety: the generator never changes after construction.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/corvane/clientset.h"
#include "client/tools/record/event.h"
#include "pkg/volume/util/operationexecutor/operation_executor.h"

namespace unicorv::pkg::volume::util::operationexecutor {

// Reads a node from the API server; NotFound when it does not exist.
using GetNodeFunc = std::function<base::Result<v1::Node>(const std::string& name)>;
GetNodeFunc NodeGetterFromClient(std::shared_ptr<client::corvane::Clientset> client);

// Whether the node, as the API server has it now, no longer reports the
// volume in use: an error while it does or cannot be read. A node the
// server does not know skips the check.
base::Status VerifySafeToDetach(const GetNodeFunc& get_node, const AttachedVolume& v);

// `check_node_capabilities` asks each mounter CanMount before set-up.
std::unique_ptr<OperationGenerator> NewOperationGenerator(GetNodeFunc get_node, const VolumePluginMgr* plugins,
                                                          std::shared_ptr<client::tools::record::EventRecorder> rec,
                                                          bool check_node_capabilities);

}  // namespace unicorv::pkg::volume::util::operationexecutor
