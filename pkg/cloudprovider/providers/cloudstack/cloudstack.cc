#include "pkg/cloudprovider/providers/cloudstack/cloudstack.h"

#include <fmt/format.h>

#include <mutex>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/cloudprovider/gcfg.h"
#include "pkg/cloudprovider/transport.h"

namespace unicorv::pkg::cloudprovider::cloudstack {

base::Result<Config> ReadConfig(std::string_view text) {
  UNICORV_RETURN_IF_ERROR(CheckGcfgSections(text, {"global"}));
  UNICORV_ASSIGN_OR_RETURN(auto vars, ParseGcfg(text));
  Config c;
  for (const auto& v : vars) {
    if (v.section != "global") return base::InvalidArgument(fmt::format("line {}: invalid section {}", v.line, base::strings::Quote(v.section)));
    if (v.name == "ssl-no-verify") {
      UNICORV_ASSIGN_OR_RETURN(c.SSLNoVerify, GcfgBool(v));
      continue;
    }
    std::string* field = v.name == "api-url"      ? &c.APIURL
                         : v.name == "api-key"    ? &c.APIKey
                         : v.name == "secret-key" ? &c.SecretKey
                         : v.name == "project-id" ? &c.ProjectID
                         : v.name == "zone"       ? &c.Zone
                         : v.name == "ca-file"    ? &c.CAFile
                                                  : nullptr;
    if (!field) {
      return base::InvalidArgument(fmt::format("line {}: invalid variable {} in section {}", v.line, base::strings::Quote(v.name), base::strings::Quote(v.section)));
    }
    *field = v.value;
  }
  return c;
}

CSCloud::CSCloud(const Config& c, ClientSettings s)
    : client_(std::make_unique<Client>(c, s)), projectID_(c.ProjectID), zone_(c.Zone) {
  if (c.SSLNoVerify) base::LogWarning("CloudStack: ssl-no-verify is set, the API server's certificate is not checked");
}

base::Result<Zone> CSCloud::GetZone() {
  UNICORV_V(2)("Current zone is {}", zone_);
  return Zone{"", zone_};
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterCloudProvider(kProviderName, [](std::istream* in) -> base::Result<std::unique_ptr<Interface>> {
      if (!in) return base::InvalidArgument("no cloud provider config given");
      auto cfg = ReadConfig(ReadAll(*in));
      if (!cfg.ok()) {
        base::LogError("Couldn't parse config: {}", cfg.status().message());
        return cfg.status();
      }
      return std::unique_ptr<Interface>(std::make_unique<CSCloud>(*cfg));
    });
  });
}

}  // namespace unicorv::pkg::cloudprovider::cloudstack
