// Component statuses: not stored anywhere; every read probes the control
// plane's components over HTTP and reports one "Healthy" condition each.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/http/http.h"
#include "machinery/util/errors/errors.h"
#include "pkg/api/types.h"
#include "server/registry/rest/rest.h"

namespace unicorv::pkg::registry::core::componentstatus {

namespace rest = ::unicorv::server::registry::rest;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace metainternalversion = ::unicorv::machinery::apis::meta::internalversion;
using Error = ::unicorv::machinery::util::errors::Error;

// A check of a healthy answer's body.
using ValidatorFn = std::function<Error(const std::string& body)>;

inline constexpr char kSuccess[] = "success";
inline constexpr char kFailure[] = "failure";
inline constexpr char kUnknown[] = "unknown";

struct Server {
  std::string Addr;
  int Port = 0;
  std::string Path;
  bool EnableHTTPS = false;
  std::optional<base::http::TlsFiles> TLS;
  ValidatorFn Validate;
  // Times the probe; null: the real clock.
  base::clock::Clock* Clock = nullptr;

  struct Result {
    std::string result;  // kSuccess, kFailure or kUnknown
    std::string message;
    Error err;
  };
  // GET within 20 seconds, the body included: 200-399 is success (then the
  // validator), any other code or a request that fails before its answer's
  // header is failure, a body that cannot be read is unknown.
  Result DoServerCheck() const;
};

// A store member's "/health" body: {"health": "true"}.
Error HoardHealthCheck(const std::string& body);

using ServersFunc = std::function<std::map<std::string, Server>()>;

class REST final : public rest::Getter, public rest::Lister, public rest::ShortNamesProvider {
 public:
  explicit REST(ServersFunc servers) : servers_(std::move(servers)) {}
  rest::ObjectPtr New() const override;
  rest::ObjectPtr NewList() const override;
  // An unknown component is a 404.
  rest::ObjectResult Get(const rest::Context& ctx, const std::string& name,
                         const metav1::GetOptions& options) const override;
  // Every component, probed at once; selectors are not applied.
  rest::ObjectResult List(const rest::Context& ctx, const metainternalversion::ListOptions* options) const override;
  std::vector<std::string> ShortNames() const override { return {"cs"}; }

 private:
  ServersFunc servers_;
};

pkg::api::ComponentStatus ComponentStatusOf(const std::string& name, const Server& server);

}  // namespace unicorv::pkg::registry::core::componentstatus
