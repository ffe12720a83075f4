#include "pkg/unicorv/unicorv_server.h"

#include "pkg/unicorv/file_util.h"

namespace unicorv::pkg::unicorv {

namespace {
std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}
}  // namespace

std::string UnicorvServer::APIServerSecureURL() const { return "https://" + HostPort(apiServerAddress, apiServerPort); }
std::string UnicorvServer::APIServerInsecureURL() const {
  return "http://" + HostPort(apiServerInsecureAddress, apiServerInsecurePort);
}
std::string UnicorvServer::DNSDataDirectory() const { return JoinPath(unicorvDirectory, "dns"); }
std::string UnicorvServer::HoardDataDirectory() const { return JoinPath(unicorvDirectory, "hoard"); }

}  // namespace unicorv::pkg::unicorv
