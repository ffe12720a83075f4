// A Quobyte API client: JSON-RPC 2.0 over HTTP POST, authenticated with
// the administrator's user and password (basic authentication). The API
// server text may list several URLs separated by commas; they are tried in
// order until one answers.
//
// Thread safety: one client per call.
#pragma once

#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/status.h"

namespace unicorv::pkg::volume::quobyte {

struct CreateVolumeRequest {
  std::string name, root_user_id, root_group_id, configuration_name, tenant_id;
};

class QuobyteClient {
 public:
  QuobyteClient(const std::string& api_servers, std::string user, std::string password);
  // The new volume's UUID.
  base::Result<std::string> CreateVolume(const CreateVolumeRequest& req);
  base::Status DeleteVolumeByName(const std::string& name, const std::string& tenant);

 private:
  // The "result" member of the answer, as JSON text.
  base::Result<std::string> Call(const std::string& method, const std::string& params_json);

  std::vector<std::string> urls_;
  std::string user_, password_;
  base::http::Client http_;
};

}  // namespace unicorv::pkg::volume::quobyte
