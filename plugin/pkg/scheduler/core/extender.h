// An outside HTTP service that takes part in scheduling: it may remove
// nodes after the predicates (filter), add weighted scores (prioritize) and
// bind pods itself (bind). Each call is one JSON POST to the URL prefix, a
// slash and the verb. An extender configured for HTTPS is reached over
// HTTPS only: a plain "http" prefix with EnableHttps is refused when the
// extender is built.
//
//   auto ext = NewHTTPExtender(config);   // from the policy's entry
//   auto kept = (*ext)->Filter(pod, nodes, infos);
#pragma once

#include <memory>
#include <string>

#include "client/rest/http_client.h"
#include "plugin/pkg/scheduler/algorithm/scheduler_interface.h"
#include "plugin/pkg/scheduler/api/types.h"

namespace unicorv::plugin::pkg::scheduler::core {

namespace algorithm = ::unicorv::plugin::pkg::scheduler::algorithm;
namespace v1 = ::unicorv::pkg::api::v1;

// The wire records; keys are the field names. Replies are read with keys in
// any letter case.
struct ExtenderArgs {
  v1::Pod Pod;
  std::optional<v1::NodeList> Nodes;               // unless node-cache capable
  std::optional<std::vector<std::string>> NodeNames;  // when node-cache capable
};
UNICORV_DECLARE_RECORD(ExtenderArgs);

struct ExtenderFilterResult {
  std::optional<v1::NodeList> Nodes;
  std::optional<std::vector<std::string>> NodeNames;
  std::map<std::string, std::string> FailedNodes;
  std::string Error;
};
UNICORV_DECLARE_RECORD(ExtenderFilterResult);

struct ExtenderBindingArgs {
  std::string PodName;
  std::string PodNamespace;
  std::string PodUID;
  std::string Node;
};
UNICORV_DECLARE_RECORD(ExtenderBindingArgs);

struct ExtenderBindingResult {
  std::string Error;
};
UNICORV_DECLARE_RECORD(ExtenderBindingResult);

class HTTPExtender : public algorithm::SchedulerExtender {
 public:
  HTTPExtender(const api::ExtenderConfig& config, std::shared_ptr<client::rest::HTTPClient> client);

  base::Result<algorithm::ExtenderFilterResult> Filter(const v1::Pod& pod, const std::vector<algorithm::NodeRef>& nodes,
                                                       const algorithm::NodeInfoMap& node_name_to_info) override;
  base::Result<algorithm::ExtenderPrioritizeResult> Prioritize(const v1::Pod& pod,
                                                               const std::vector<algorithm::NodeRef>& nodes) override;
  base::Status Bind(const v1::Binding& binding) override;
  bool IsBinder() const override { return !bind_verb_.empty(); }

 private:
  base::Result<std::string> Send(const std::string& verb, const std::string& body);
  base::Result<std::string> ArgsJson(const v1::Pod& pod, const std::vector<algorithm::NodeRef>& nodes) const;

  std::string url_;
  std::string filter_verb_, prioritize_verb_, bind_verb_;
  int64_t weight_;
  bool node_cache_capable_;
  std::shared_ptr<client::rest::HTTPClient> client_;
};

// A zero time-out means 5 seconds; the TLS settings are those of the REST
// client (certificate checked against the configured CA or the system's),
// and so is the proxy, taken from the environment.
base::Result<std::shared_ptr<algorithm::SchedulerExtender>> NewHTTPExtender(const api::ExtenderConfig& config);

}  // namespace unicorv::plugin::pkg::scheduler::core
