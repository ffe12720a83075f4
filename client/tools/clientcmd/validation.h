// Validation of the configuration a client is about to use, and the errors
// it reports. Only the chosen context, user and cluster are examined.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "client/tools/clientcmd/api/types.h"

namespace unicorv::client::tools::clientcmd {

inline constexpr base::ErrorKind kErrNoConfigurationProvided{base::Code::kFailedPrecondition,
                                                             "no configuration has been provided"};
inline constexpr base::ErrorKind kErrClusterWithoutServer{base::Code::kFailedPrecondition,
                                                          "cluster has no server defined"};
// "invalid configuration: ..." over a list of findings.
inline constexpr base::ErrorKind kErrConfigurationInvalid{base::Code::kFailedPrecondition, "invalid configuration"};
// The same, when its only finding is kErrNoConfigurationProvided.
inline constexpr base::ErrorKind kErrEmptyConfig{base::Code::kFailedPrecondition,
                                                 "invalid configuration: no configuration has been provided"};

// OK for an empty list; the single member's text, or "[a, b]" for several.
base::Status NewErrConfigurationInvalid(const std::vector<base::Status>& errors);
// The signal to fall back to the in-cluster configuration.
bool IsEmptyConfig(const base::Status& s);
base::Status ErrContextNotFound(const std::string& name);

// `empty_means_unset`: the record is a fresh cluster (as opposed to the
// all-absent record of a failed lookup), so it says nothing about a server.
std::vector<base::Status> ValidateClusterInfo(const std::string& name, const api::Cluster& cluster,
                                              bool empty_means_unset);
std::vector<base::Status> ValidateAuthInfo(const std::string& name, const api::AuthInfo& user);

}  // namespace unicorv::client::tools::clientcmd
