#include "server/storage/hoard/health.h"

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <string>

namespace unicorv::server::storage::hoard {

base::Status HoardHealthCheck(std::string_view body) {
  rapidjson::Document d;
  d.Parse(body.data(), body.size());
  // The decoder's own words: where and why the body is no JSON.
  if (d.HasParseError()) {
    return base::InvalidArgument(
        fmt::format("{} at offset {}", rapidjson::GetParseError_En(d.GetParseError()), d.GetErrorOffset()));
  }
  // A JSON null decodes into the empty record: no health given.
  if (!d.IsObject() && !d.IsNull()) return base::InvalidArgument("the health answer is not a JSON object");
  std::string health;
  if (d.IsObject()) {
    if (auto it = d.FindMember("health"); it != d.MemberEnd()) {
      if (!it->value.IsString()) return base::InvalidArgument("the health member is not a text");
      health = it->value.GetString();
    }
  }
  if (health == "true") return base::OkStatus();
  return base::Unavailable("Unhealthy status: " + health);
}

}  // namespace unicorv::server::storage::hoard
