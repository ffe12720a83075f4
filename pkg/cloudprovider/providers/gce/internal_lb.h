// Comparisons and error kinds of the internal load balancer, shared by its
// passes and its resource reconcilers.
#pragma once

#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "base/status.h"

namespace unicorv::pkg::cloudprovider::gce {

// The service proxy's health port, probed by the shared health checks.
inline constexpr int kProxyHealthzPort = 10256;

bool IsNotFound(const base::Status& s);
// A 400 answer refusing to delete a resource something still points at.
bool IsInUse(const base::Status& s);
// Either of the two: what a deletion of a shared resource passes over.
bool IsNotFoundOrInUse(const base::Status& s);
bool EqualStringSets(const std::vector<std::string>& a, const std::vector<std::string>& b);
// Address (either empty matches), protocol, scheme, backend service and ports.
bool FwdRuleEqual(const rapidjson::Value& existing, const rapidjson::Value& desired);
bool FirewallRuleEqual(const rapidjson::Value& want, const rapidjson::Value& have);
// Same length and, unless both are empty, the same set of groups.
bool BackendsListEqual(const rapidjson::Value& a, const rapidjson::Value& b);
bool BackendSvcEqual(const rapidjson::Value& want, const rapidjson::Value& have);

}  // namespace unicorv::pkg::cloudprovider::gce
