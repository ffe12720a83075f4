// The master's state document and the leading master's address.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <rapidjson/document.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/providers/mesos/mesos.h"

namespace unicorv::pkg::cloudprovider::mesos {
namespace {

const char* TypeName(const rapidjson::Value& v) {
  return v.IsString() ? "string" : v.IsBool() ? "bool" : v.IsObject() ? "map[string]interface {}" : v.IsArray() ? "[]interface {}" : "<nil>";
}

}  // namespace

base::Result<MesosState> ParseMesosState(std::string_view json) {
  auto doc = ParseJson(json);
  if (!doc.IsObject()) return base::InvalidArgument("invalid Mesos state document: not a JSON object");
  MesosState st{"mesos", {}};
  if (doc.HasMember("cluster")) {
    if (!doc["cluster"].IsString()) return base::InvalidArgument("invalid Mesos state document: cluster is not text");
    st.clusterName = doc["cluster"].GetString();
  }
  std::set<std::string> corvlet_on;
  if (doc.HasMember("frameworks") && doc["frameworks"].IsArray()) {
    for (const auto& fw : doc["frameworks"].GetArray()) {
      if (!fw.IsObject() || !fw.HasMember("executors") || !fw["executors"].IsArray()) continue;
      for (const auto& ex : fw["executors"].GetArray()) {
        if (JsonStr(ex, "name") == kCorvletExecutorName) corvlet_on.insert(JsonStr(ex, "slave_id"));
      }
    }
  }
  if (doc.HasMember("slaves") && doc["slaves"].IsArray()) {
    for (const auto& s : doc["slaves"].GetArray()) {
      SlaveNode n{JsonStr(s, "hostname"), false, {}};
      if (n.hostname.empty()) continue;
      if (s.HasMember("resources") && s["resources"].IsObject() && s["resources"].MemberCount() > 0) {
        const auto& res = s["resources"];
        for (const auto& [key, cap, what] : {std::tuple{"cpus", "cpu", "cpu"}, std::tuple{"mem", "memory", "mem"}}) {
          if (!res.HasMember(key)) {
            base::LogWarning("slave failed to report {} resource", what);
          } else if (!res[key].IsNumber()) {
            base::LogWarning("unexpected slave {} resource type {}: {}", what, TypeName(res[key]), JsonText(res[key]));
          } else {
            n.capacity[cap] = std::to_string(static_cast<int64_t>(std::trunc(res[key].GetDouble())));
          }
        }
        if (!n.capacity.empty()) {
          // The list itself, as a map: "map[cpu:4 memory:1024]".
          std::vector<std::string> items;
          for (const auto& [k, v] : n.capacity) items.push_back(k + ":" + v);
          UNICORV_V(4)("node \"{}\" reporting capacity map[{}]", n.hostname, fmt::join(items, " "));
        }
      }
      n.corvletRunning = corvlet_on.contains(JsonStr(s, "id"));
      st.nodes[n.hostname] = std::move(n);
    }
  }
  return st;
}

std::string UnpackIPv4(uint32_t ip) {
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}

std::pair<std::string, uint32_t> ExtractMasterAddress(const std::optional<MasterInfo>& info) {
  if (!info) return {"", 0};
  std::string host = info->address_hostname.empty() ? info->address_ip : info->address_hostname;
  if (!host.empty()) return {host, info->address_port.value_or(0)};
  host = info->hostname.empty() ? UnpackIPv4(info->ip.value_or(0)) : info->hostname;
  return {host, info->port.value_or(5050)};
}

}  // namespace unicorv::pkg::cloudprovider::mesos
