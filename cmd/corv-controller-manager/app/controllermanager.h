// The controller manager: validates its options, builds its clients, takes
// the leader lease (the host name plus a unique id, so two copies on one
// host never both lead), serves health, metrics and its configuration over
// plain HTTP, and once leading starts every enabled controller of the
// table on one shared informer factory.
//
//   auto s = options::NewCMServer();
//   base::Status st = Run(s, stop);  // blocks until stop or a lost lease
//
// Run returns OK when `stop` ended it, and an error when it could not start
// or lost its lease; the launcher's restart loop may call it again (the
// HTTP port is released on every return).
#pragma once

#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/status.h"
#include "cmd/corv-controller-manager/app/controller_context.h"

namespace unicorv::cmd::corv_controller_manager::app {

base::Status Run(const options::CMServer& s, std::stop_token stop);

// The controller table: every name with its start function.
std::map<std::string, InitFunc> NewControllerInitializers();
// The table's names and "serviceaccount-token", sorted.
std::vector<std::string> KnownControllers();
// "bootstrapsigner" and "tokencleaner".
const std::set<std::string>& ControllersDisabledByDefault();

// The first explicit entry for the name wins ("name" or "-name"); else "*"
// enables what is on by default; else off.
bool IsControllerEnabled(const std::string& name, const std::set<std::string>& disabled_by_default,
                         const std::vector<std::string>& controllers);

// Waits up to ten seconds by `clk` for a healthy API server, then reads
// what it serves. A try each second from the first: a second that passes
// while a try is under way gets none, and one last try comes at the limit,
// so a server slow to answer cannot stretch the wait. A stop ends it.
base::Result<ResourceSet> GetAvailableResources(const pkg::controller::ControllerClientBuilder& builder,
                                                std::stop_token stop,
                                                base::clock::Clock& clk = base::clock::RealClock::Get());

// The controllers' builder: with UseServiceAccountCredentials and a
// service-account key file, one that gives each controller a service
// account of its own name in "corv-system" (its calls through `own`);
// otherwise `root`.
base::Result<std::shared_ptr<const pkg::controller::ControllerClientBuilder>> ControllersClientBuilder(
    const options::CMServer& s, std::shared_ptr<const pkg::controller::ControllerClientBuilder> root,
    std::shared_ptr<client::corvane::Clientset> own);

// What every start function receives: the controllers' builder, one shared
// informer factory, the served resources and the cloud provider the options
// name (initialised once, with the root builder). Fails when the API server
// stays unhealthy or the provider cannot be built.
base::Result<ControllerContext> CreateControllerContext(
    const options::CMServer& s, std::shared_ptr<const pkg::controller::ControllerClientBuilder> root,
    std::shared_ptr<const pkg::controller::ControllerClientBuilder> controllers, std::stop_token stop);

// Starts the enabled controllers of `table`; the first error stops the rest.
Error StartControllers(const ControllerContext& ctx, const std::map<std::string, InitFunc>& table);

}  // namespace unicorv::cmd::corv_controller_manager::app
