#include "pkg/corvlet/devedaruza/libdocker/client.h"

#include <cstdlib>
#include <regex>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/apis/meta/v1/time.h"
#include "pkg/corvlet/devedaruza/libdocker/docker_client.h"
#include "pkg/corvlet/devedaruza/libdocker/fake_client.h"

namespace unicorv::pkg::corvlet::devedaruza::libdocker {

base::Status ImageNotFoundError(std::string_view id) {
  return base::Status(kErrImageNotFound, "no such image: " + base::strings::Quote(id));
}

bool IsImageNotFoundError(const base::Status& s) { return base::Is(s, kErrImageNotFound); }

base::Status OperationTimeout() {
  return base::Status(kErrOperationTimeout, "operation timeout: context deadline exceeded");
}

namespace {
const std::regex kContainerNotFoundWords("No such container: [0-9a-z]+");
}  // namespace

bool IsContainerNotFoundError(const base::Status& s) {
  return base::Is(s, kErrContainerNotFound) && std::regex_search(s.message(), kContainerNotFoundWords);
}

std::string DurationText(std::chrono::nanoseconds d) { return machinery::apis::meta::v1::Duration{d.count()}.String(); }

namespace {

// Where the engine answers: the unix socket, and the API version asked for
// until the client pins the engine's own.
struct EngineEndpoint {
  std::string socket_path;
  std::string api_version;
};

base::Result<EngineEndpoint> GetDockerClient(const std::string& endpoint) {
  std::string host = endpoint;
  EngineEndpoint out;
  if (host.empty()) {
    // As the engine's own command line reads its environment; a local
    // socket carries no TLS, so DOCKER_CERT_PATH and DOCKER_TLS_VERIFY are
    // not read.
    const char* env = std::getenv("DOCKER_HOST");
    host = env && *env ? env : "unix:///var/run/docker.sock";
    if (const char* v = std::getenv("DOCKER_API_VERSION")) out.api_version = v;
  } else {
    base::LogInfo("Connecting to docker on {}", endpoint);
  }
  size_t sep = host.find("://");
  if (sep == std::string::npos) return base::InvalidArgument("unable to parse docker host `" + host + "`");
  if (host.substr(0, sep) != "unix") {
    return base::InvalidArgument("unsupported docker host " + base::strings::Quote(host) +
                                 ": only a local engine on a unix socket is served");
  }
  out.socket_path = host.substr(sep + 3);
  return out;
}

}  // namespace

base::Result<std::shared_ptr<Interface>> ConnectToDocker(const std::string& endpoint,
                                                         std::chrono::milliseconds request_timeout,
                                                         std::chrono::milliseconds image_pull_progress_deadline) {
  if (endpoint == "fake://") return std::shared_ptr<Interface>(std::make_shared<FakeDockerClient>());
  auto engine = GetDockerClient(endpoint);
  // Reported by the caller in place of ending the process: what failed, then why.
  if (!engine.ok()) return engine.status().WithContext("Couldn't connect to docker");
  base::LogInfo("Start docker client with request timeout={}", DurationText(request_timeout));
  DockerClientOptions o;
  o.socket_path = std::move(engine->socket_path);
  o.request_timeout = request_timeout;
  o.image_pull_progress_deadline = image_pull_progress_deadline;
  o.api_version = std::move(engine->api_version);
  return NewDockerClient(std::move(o));
}

}  // namespace unicorv::pkg::corvlet::devedaruza::libdocker
