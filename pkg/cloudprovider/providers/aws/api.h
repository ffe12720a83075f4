// The signed calls of the AWS provider: the EC2, ELB and Auto Scaling query APIs (form
// parameters in, XML out; failed answers become ApiError statuses whose
// reason is the AWS error code) and the instance metadata service.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/http/http.h"
#include "pkg/cloudprovider/providers/aws/aws.h"
#include "pkg/cloudprovider/providers/aws/throttle.h"

namespace unicorv::pkg::cloudprovider::aws {

using Params = std::vector<std::pair<std::string, std::string>>;

class Cloud::Api {
 public:
  Api(const CloudConfig& c, const Settings& s);
  void SetRegion(const std::string& region) { region_ = region; }
  base::Result<std::string> Metadata(const std::string& path);
  base::Result<XmlElement> EC2(const std::string& action, Params params);
  // A listing read page by page ("NextToken"), each answer handed to `page`
  // in order; one latency sample (or one error) covers all pages.
  base::Status EC2Pages(const std::string& action, const Params& params,
                        const std::function<void(const XmlElement&)>& page);
  base::Result<XmlElement> ELB(const std::string& action, Params params);
  base::Result<XmlElement> Autoscaling(const std::string& action, Params params);
  base::clock::Clock* clock() const { return clock_; }

 private:
  base::Result<XmlElement> Call(const std::string& service, const std::string& endpoint, const std::string& action,
                                const std::string& version, Params params);
  base::Result<credentialprovider::aws::Credentials> Creds();
  base::Result<XmlElement> SendEC2(const std::string& action, Params params);

  CloudConfig cfg_;
  std::string region_;
  base::clock::Clock* clock_;
  std::chrono::nanoseconds timeout_;
  std::optional<credentialprovider::aws::Credentials> creds_;
  // The region's throttling delay, shared by its EC2, ELB and Auto Scaling
  // calls (the metadata service has none).
  RequestDelay delay_;
  base::http::Client client_;
};

// Adds "Filter.N.Name" / "Filter.N.Value.M" parameters.
void AddFilters(Params* p, const std::vector<std::pair<std::string, std::vector<std::string>>>& filters);
// Adds "<prefix>.N" parameters (1-based).
void AddList(Params* p, const std::string& prefix, const std::vector<std::string>& values);

}  // namespace unicorv::pkg::cloudprovider::aws
