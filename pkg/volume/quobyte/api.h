// A Quobyte API client: JSON-RPC 2.0 over HTTP POST, authenticated with
// the administrator's user and password (basic authentication). The API
// server text may list several URLs separated by commas; they are tried in
// order until one answers.
//
// Thread safety: one client per call.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/clock/clock.h"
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

  // Each call to one API server, whole: one that takes the connection and
  // stays silent fails the call there ("...: no answer within the
  // time-out"), and the next server is tried. Timed on `clock` (null: the
  // real one).
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  base::clock::Clock* clock = nullptr;

 private:
  // The "result" member of the answer, as JSON text.
  base::Result<std::string> Call(const std::string& method, const std::string& params_json);

  std::vector<std::string> urls_;
  std::string user_, password_;
  base::http::Client http_;
};

}  // namespace unicorv::pkg::volume::quobyte
