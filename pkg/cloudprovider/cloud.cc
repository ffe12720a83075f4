/*
 * Keeps a process-wide map from provider names to factories and creates the configured provider
 * from it. Initialization reads the configuration file, passes it to the lookup as a stream, and
 * turns a missing provider into an error, which the plain lookup does not do. Two helpers derive a
 * load balancer name and a provider ID from cluster objects.
 */
#include "pkg/cloudprovider/cloud.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <sstream>

#include "base/file.h"
#include "base/log.h"
#include "base/mutex.h"
#include "machinery/util/validation/field/field.h"

namespace unicorv::pkg::cloudprovider {
namespace {

using machinery::util::validation::field::Quote;

base::Mutex registry_mu;
// Created on first use, so registration from another file's static initializer finds a ready map.
// It is never deleted, so it also outlasts static destruction.
std::map<std::string, Factory>& Registry() {
  static auto* m = new std::map<std::string, Factory>();
  return *m;
}

}  // namespace

void RegisterCloudProvider(const std::string& name, Factory factory) {
  base::MutexLock lock(registry_mu);
  if (Registry().contains(name)) base::LogFatal("Cloud provider {} was registered twice", Quote(name));
  UNICORV_V(1)("Registered cloud provider {}", Quote(name));
  Registry().emplace(name, std::move(factory));
}

base::Result<std::unique_ptr<Interface>> GetCloudProvider(const std::string& name, std::istream* config) {
  base::MutexLock lock(registry_mu);
  auto it = Registry().find(name);
  if (it == Registry().end()) return std::unique_ptr<Interface>();
  // The factory runs with registry_mu still held, so registering or looking up a provider from
  // inside it would deadlock.
  return it->second(config);
}

base::Result<std::unique_ptr<Interface>> InitCloudProvider(const std::string& name, const std::string& config_path) {
  if (name.empty()) {
    base::LogInfo("No cloud provider specified.");
    return std::unique_ptr<Interface>();
  }
  if (name == "external") {
    base::LogInfo("External cloud provider specified");
    return std::unique_ptr<Interface>();
  }
  base::Result<std::unique_ptr<Interface>> cloud = std::unique_ptr<Interface>();
  if (!config_path.empty()) {
    // Read whole by descriptor: a stream's read of a directory throws.
    auto text = base::ReadFile(config_path);
    if (!text.ok()) {
      base::LogFatal("Couldn't open cloud provider configuration {}: {}", config_path, text.status().message());
    }
    // The stream lives only until the end of this block, so a factory must read what it needs
    // during the call and not keep the pointer.
    std::istringstream file(*text);
    cloud = GetCloudProvider(name, &file);
  } else {
    cloud = GetCloudProvider(name, nullptr);
  }
  if (!cloud.ok()) {
    return base::Status(cloud.status().code(),
                        fmt::format("could not init cloud provider {}: {}", Quote(name), cloud.status().message()));
  }
  // A null provider means that the name is not registered or that its factory returned null; both
  // give this error.
  if (!*cloud) return base::NotFound(fmt::format("unknown cloud provider {}", Quote(name)));
  return cloud;
}

std::string GetLoadBalancerName(const api::Service& service) {
  std::string out = "a" + std::string(service.ObjectMeta.UID);
  std::erase(out, '-');
  // A usual UUID has 32 hex digits once its dashes are gone, so with the leading "a" it comes to
  // 33 characters and loses its last digit.
  if (out.size() > 32) out.resize(32);
  return out;
}

base::Result<std::string> GetInstanceProviderID(Interface& cloud, const NodeName& node) {
  Instances* instances = cloud.GetInstances();
  if (!instances) return base::Unimplemented("failed to get instances from cloud provider");
  auto id = instances->InstanceID(node);
  if (!id.ok()) {
    // The original code is kept, so callers can still tell kNotFound from other failures.
    return base::Status(id.status().code(),
                        fmt::format("failed to get instance ID from cloud provider: {}", id.status().message()));
  }
  return cloud.ProviderName() + "://" + *id;
}

}  // namespace unicorv::pkg::cloudprovider
