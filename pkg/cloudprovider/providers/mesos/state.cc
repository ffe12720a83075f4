// The master's state document and the leading master's address.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <rapidjson/document.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/cloudprovider/jsonutil.h"
#include "pkg/cloudprovider/providers/mesos/mesos.h"

namespace unicorv::pkg::cloudprovider::mesos {
namespace {

const char* TypeName(const rapidjson::Value& v) {
  return v.IsString() ? "string" : v.IsBool() ? "bool" : v.IsObject() ? "map[string]interface {}" : v.IsArray() ? "[]interface {}" : "<nil>";
}

base::Status Malformed(const std::string& where, const char* kind) {
  return base::InvalidArgument(fmt::format("invalid Mesos state document: {} is not {}", where, kind));
}

// A member read as the document's reader reads it: absent or null keeps the
// field as it starts, any other kind than the field's fails the document, so
// a garbled answer is an error of the refill rather than fewer agents.
base::Result<const rapidjson::Value*> Member(const rapidjson::Value& obj, const char* key, rapidjson::Type kind,
                                             const char* kind_text, const std::string& at) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd() || it->value.IsNull()) return nullptr;
  if (it->value.GetType() != kind) return Malformed(at + key, kind_text);
  return &it->value;
}

base::Result<std::string> Text(const rapidjson::Value& obj, const char* key, const std::string& at,
                               std::string start = "") {
  UNICORV_ASSIGN_OR_RETURN(const rapidjson::Value* v, Member(obj, key, rapidjson::kStringType, "text", at));
  return v ? std::string(v->GetString(), v->GetStringLength()) : start;
}

// The elements of a list member that are objects (a null element is an empty
// one); an element of another kind fails the document.
base::Result<std::vector<const rapidjson::Value*>> Objects(const rapidjson::Value& obj, const char* key,
                                                           const std::string& at) {
  UNICORV_ASSIGN_OR_RETURN(const rapidjson::Value* list, Member(obj, key, rapidjson::kArrayType, "a list", at));
  std::vector<const rapidjson::Value*> out;
  if (!list) return out;
  for (rapidjson::SizeType i = 0; i < list->Size(); ++i) {
    const rapidjson::Value& e = (*list)[i];
    if (!e.IsNull() && !e.IsObject()) return Malformed(fmt::format("{}{}[{}]", at, key, i), "an object");
    out.push_back(e.IsNull() ? nullptr : &e);
  }
  return out;
}

// A resource amount truncated toward zero; one beyond the 64-bit range is
// held at its end rather than converted out of range.
int64_t Truncated(const rapidjson::Value& v) {
  if (v.IsInt64()) return v.GetInt64();
  if (v.IsUint64()) return std::numeric_limits<int64_t>::max();
  const double d = std::trunc(v.GetDouble());
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

base::Result<MesosState> ParseMesosState(std::string_view json) {
  auto doc = ParseJson(json);
  if (!doc.IsObject()) return base::InvalidArgument("invalid Mesos state document: not a JSON object");
  MesosState st{"mesos", {}};
  UNICORV_ASSIGN_OR_RETURN(st.clusterName, Text(doc, "cluster", "", "mesos"));
  std::set<std::string> corvlet_on;
  UNICORV_ASSIGN_OR_RETURN(auto frameworks, Objects(doc, "frameworks", ""));
  for (size_t f = 0; f < frameworks.size(); ++f) {
    if (!frameworks[f]) continue;
    const std::string at = fmt::format("frameworks[{}].", f);
    UNICORV_RETURN_IF_ERROR(Text(*frameworks[f], "id", at).status());
    UNICORV_RETURN_IF_ERROR(Text(*frameworks[f], "pid", at).status());
    UNICORV_ASSIGN_OR_RETURN(auto executors, Objects(*frameworks[f], "executors", at));
    for (size_t e = 0; e < executors.size(); ++e) {
      if (!executors[e]) continue;
      const std::string in = fmt::format("{}executors[{}].", at, e);
      UNICORV_ASSIGN_OR_RETURN(std::string slave, Text(*executors[e], "slave_id", in));
      UNICORV_RETURN_IF_ERROR(Text(*executors[e], "executor_id", in).status());
      UNICORV_ASSIGN_OR_RETURN(std::string name, Text(*executors[e], "name", in));
      if (name == kCorvletExecutorName) corvlet_on.insert(slave);
    }
  }
  UNICORV_ASSIGN_OR_RETURN(auto slaves, Objects(doc, "slaves", ""));
  for (size_t i = 0; i < slaves.size(); ++i) {
    if (!slaves[i]) continue;
    const rapidjson::Value& s = *slaves[i];
    const std::string at = fmt::format("slaves[{}].", i);
    UNICORV_ASSIGN_OR_RETURN(std::string id, Text(s, "id", at));
    UNICORV_RETURN_IF_ERROR(Text(s, "pid", at).status());
    UNICORV_ASSIGN_OR_RETURN(std::string hostname, Text(s, "hostname", at));
    UNICORV_ASSIGN_OR_RETURN(const rapidjson::Value* resources, Member(s, "resources", rapidjson::kObjectType, "an object", at));
    if (hostname.empty()) continue;
    SlaveNode n{hostname, false, {}};
    if (resources && resources->MemberCount() > 0) {
      const auto& res = *resources;
      for (const auto& [key, cap, what] : {std::tuple{"cpus", "cpu", "cpu"}, std::tuple{"mem", "memory", "mem"}}) {
        if (!res.HasMember(key)) {
          base::LogWarning("slave failed to report {} resource", what);
        } else if (!res[key].IsNumber()) {
          base::LogWarning("unexpected slave {} resource type {}: {}", what, TypeName(res[key]), JsonText(res[key]));
        } else {
          n.capacity[cap] = std::to_string(Truncated(res[key]));
        }
      }
      if (!n.capacity.empty()) {
        // The list itself, as a map: "map[cpu:4 memory:1024]".
        std::vector<std::string> items;
        for (const auto& [k, v] : n.capacity) items.push_back(k + ":" + v);
        UNICORV_V(4)("node {} reporting capacity map[{}]", base::strings::Quote(n.hostname), fmt::join(items, " "));
      }
    }
    n.corvletRunning = corvlet_on.contains(id);
    st.nodes[n.hostname] = std::move(n);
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
