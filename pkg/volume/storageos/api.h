// The StorageOS REST API as the plug-in uses it: where its address and
// credentials come from (a secret, else the plug-in's settings), and a
// client of the volume calls. Credentials go only over verified TLS or a
// local socket; the published default user and password alone may also go
// to a plain-HTTP address.
//
// Thread safety: a client is used by one operation at a time.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/http/http.h"
#include "base/status.h"

namespace unicorv::pkg::volume::storageos {

struct APIConfig {
  std::string apiAddr, apiUser, apiPass, apiVersion;
};

// Secret entries (keys in any case) to a configuration.
base::Result<APIConfig> ParseAPIConfig(const std::map<std::string, std::string>& data);

struct APIVolume {
  std::string id, name, ns, description, pool, fsType;
  int64_t size = 0;
  bool mounted = false;
  std::map<std::string, std::string> labels;
};

// A volume record of the API's replies; a reply that is not one, or whose
// fields have other types, is an error.
base::Result<APIVolume> ParseVolumeReply(const std::string& json);

class APIClient {
 public:
  // "tcp://host:port" or "host:port" (plain HTTP), "http://", "https://",
  // "unix:///path" (HTTP over the node's local socket); "invalid endpoint"
  // otherwise. A user name and password go only to an https endpoint or a
  // local socket (they never cross the network in clear), unless
  // `public_credentials` says they are the service's published defaults,
  // which are no secret; `ca_file` holds the https roots (empty: the
  // system's).
  static base::Result<std::unique_ptr<APIClient>> New(const std::string& addr, const std::string& user,
                                                      const std::string& password, const std::string& ca_file,
                                                      bool public_credentials = false);

  base::Result<APIVolume> Volume(const std::string& ns, const std::string& ref);
  base::Result<APIVolume> VolumeCreate(const APIVolume& v);
  base::Status VolumeDelete(const std::string& ns, const std::string& name);
  base::Status VolumeMount(const std::string& ns, const std::string& name, const std::string& mountpoint,
                           const std::string& fs_type, const std::string& client);
  base::Status VolumeUnmount(const std::string& ns, const std::string& name, const std::string& client);

 private:
  APIClient(std::string base, std::string user, std::string password, const std::string& ca_file);
  base::Result<std::string> Do(const std::string& method, const std::string& path, const std::string& body,
                               bool in_use_on_conflict);
  base::Status CheckVersion();
  std::string base_, user_, password_;
  std::unique_ptr<base::http::Client> http_;
};

}  // namespace unicorv::pkg::volume::storageos
