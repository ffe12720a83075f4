// A client of the OpenStorage volume REST API of one Portworx service:
// "http://<address>:<port>/v1/osd-volumes...", the empty address being
// this machine.
//
// Thread safety: any thread.
#pragma once

#include <chrono>
#include <string>

#include "base/http/http.h"
#include "base/status.h"

namespace unicorv::pkg::volume::portworx {

class OsdClient {
 public:
  // A call, its answer included, waits at most this long: the address is
  // the node's, where a pod on the host's network may hold the port.
  static constexpr std::chrono::nanoseconds kCallTimeout = std::chrono::minutes(2);

  OsdClient(const std::string& address, int port, std::chrono::nanoseconds call_timeout = kCallTimeout);
  const std::string& base() const { return base_; }
  // The versions query of "osd-volumes": success means the service answers.
  base::Status Versions();
  // The new volume's ID.
  base::Result<std::string> Create(const std::string& name, const std::string& claim, const std::string& spec_json);
  base::Status Delete(const std::string& id);
  base::Status Attach(const std::string& id);
  base::Status Detach(const std::string& id);
  base::Status Mount(const std::string& id, const std::string& path, bool read_only);
  base::Status Unmount(const std::string& id, const std::string& path);

 private:
  base::Result<std::string> Do(base::http::bh::verb verb, const std::string& path, std::string body);
  base::Status Set(const std::string& id, const std::string& action_json);

  std::string base_;
  std::chrono::nanoseconds call_timeout_;
  base::http::Client http_;
};

}  // namespace unicorv::pkg::volume::portworx
