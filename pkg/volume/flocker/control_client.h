// A client of the Flocker control service's REST API (v1), over HTTPS with
// a client certificate.
//
// Thread safety: any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/http/http.h"
#include "base/status.h"

namespace unicorv::pkg::volume::flocker {

struct DatasetState {
  std::string dataset_id, primary, path;
};

struct ControlSettings {
  std::string host = "localhost";
  int port = 4523;
  std::string ca_file = "/etc/flocker/cluster.crt";
  std::string key_file = "/etc/flocker/apiuser.key";
  std::string cert_file = "/etc/flocker/apiuser.crt";
};

class ControlClient {
 public:
  // `client_ip`: this node's address, by which the service knows it. Each
  // request ends within a minute, whole (its dial 10 s and its head 30 s of
  // that), timed on `clock` (null: the real one): a service that sends its
  // head and then stalls fails the request ("...: no answer within the
  // time-out") rather than holding the volume's operation for good.
  ControlClient(const ControlSettings& settings, std::string client_ip, base::clock::Clock* clock = nullptr);

  base::Result<std::string> GetDatasetID(const std::string& name);
  base::Result<DatasetState> GetDatasetState(const std::string& id);
  base::Result<std::string> GetPrimaryUUID();
  base::Status UpdatePrimaryForDataset(const std::string& primary, const std::string& id);
  base::Result<std::vector<std::string>> ListNodes();
  base::Result<DatasetState> CreateDataset(const std::string& primary, int64_t max_size,
                                           const std::map<std::string, std::string>& metadata);
  base::Status DeleteDataset(const std::string& id);

 private:
  base::Result<std::string> Do(base::http::bh::verb verb, const std::string& path, std::string body);

  std::string base_, client_ip_;
  base::clock::Clock& clock_;
  base::http::Client http_;
};

}  // namespace unicorv::pkg::volume::flocker
