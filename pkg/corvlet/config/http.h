// The "http" pod source: polls one URL for static pod manifests (one pod or
// a pod list, JSON or YAML) and sends the complete set whenever the body
// changes.
//
// The URL is fetched over https, verified against the configured CA (plain
// http only when allowed explicitly); bodies above kMaxManifestBytes are
// refused; a body is kept as "seen" only after it decoded into valid pods,
// so a bad body is reported on every poll until it is fixed; an empty body
// sends the empty set and forgets the stored one. Bodies never reach the log.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/status.h"
#include "pkg/corvlet/config/common.h"
#include "pkg/corvlet/config/config.h"

namespace unicorv::pkg::corvlet::config {

inline constexpr size_t kMaxManifestBytes = 10u << 20;
inline constexpr std::chrono::seconds kURLTimeout{10};

struct URLSourceOptions {
  std::string url;
  std::map<std::string, std::string> header;
  std::string ca_file;       // PEM roots for an https URL; empty: the system's
  bool allow_http = false;   // plain http URLs are refused unless set
};

class SourceURL {
 public:
  // Fails for a URL that is neither https nor (when allowed) http. Starts
  // the polling thread, which ends with `stop` or the destructor.
  static base::Result<std::unique_ptr<SourceURL>> New(URLSourceOptions o, std::string node_name,
                                                      std::chrono::milliseconds period, SendFunc updates,
                                                      std::stop_token stop);
  ~SourceURL();

  // One request and its handling.
  base::Status ExtractFromURL(std::stop_token stop);
  // One poll with its failure-log damping.
  void RunOnce(std::stop_token stop);

  SourceURL(URLSourceOptions o, std::string node_name, std::chrono::milliseconds period, SendFunc updates);

 private:
  void Start(std::stop_token stop);
  // The static pod defaults for a pod from this URL.
  base::Status ApplyDefaults(api::Pod* pod) const;

  const URLSourceOptions opts_;
  const std::string node_name_;
  const std::chrono::milliseconds period_;
  SendFunc updates_;
  base::http::Client client_;
  std::string data_;  // the body whose pods were sent last
  int failure_logs_ = 0;
  std::stop_source own_stop_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> forward_;
  std::thread thread_;
};

}  // namespace unicorv::pkg::corvlet::config
