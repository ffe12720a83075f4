/*
 * Builds the API server's URLs and the data directories from the record's fields on each call and
 * keeps no copy, so the results follow whatever the command line set.
 */
#include "pkg/unicorv/unicorv_server.h"

#include "machinery/util/net/ip.h"
#include "pkg/unicorv/file_util.h"

namespace unicorv::pkg::unicorv {

namespace net = machinery::util::net;

std::string UnicorvServer::APIServerSecureURL() const {
  return "https://" + net::JoinHostPort(APIServerAddress, std::to_string(APIServerPort));
}
std::string UnicorvServer::APIServerInsecureURL() const {
  return "http://" + net::JoinHostPort(APIServerInsecureAddress, std::to_string(APIServerInsecurePort));
}
std::string UnicorvServer::DNSDataDirectory() const { return JoinFilePath(UnicorvDirectory, "dns"); }
std::string UnicorvServer::HoardDataDirectory() const { return JoinFilePath(UnicorvDirectory, "hoard"); }

}  // namespace unicorv::pkg::unicorv
