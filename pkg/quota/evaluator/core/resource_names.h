// The quota resource names the core evaluators account for.
#pragma once

namespace unicorv::pkg::quota::evaluator::core {

inline constexpr char kPods[] = "pods";
// The bare cpu and memory names stand for requests. The pod evaluator charges them the same
// amounts as the "requests." names, while limits have only the prefixed form.
inline constexpr char kCPU[] = "cpu";
inline constexpr char kMemory[] = "memory";
inline constexpr char kRequestsCPU[] = "requests.cpu";
inline constexpr char kRequestsMemory[] = "requests.memory";
inline constexpr char kLimitsCPU[] = "limits.cpu";
inline constexpr char kLimitsMemory[] = "limits.memory";
// Evaluators compare these strings for exact equality with the names in a quota, so changing one
// stops existing quotas from matching.
inline constexpr char kServices[] = "services";
inline constexpr char kServicesNodePorts[] = "services.nodeports";
inline constexpr char kServicesLoadBalancers[] = "services.loadbalancers";
inline constexpr char kPersistentVolumeClaims[] = "persistentvolumeclaims";
inline constexpr char kRequestsStorage[] = "requests.storage";
inline constexpr char kReplicationControllers[] = "replicationcontrollers";
inline constexpr char kResourceQuotas[] = "resourcequotas";
inline constexpr char kSecrets[] = "secrets";
inline constexpr char kConfigMaps[] = "configmaps";

}  // namespace unicorv::pkg::quota::evaluator::core
