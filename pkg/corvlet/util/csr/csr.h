// A node's first client certificate through the cluster's signing
// requests: the request's name is derived from the key, the subject and the
// usages, so an agent restarting with the same key finds the request it
// made before instead of making another.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "base/status.h"
#include "client/util/cert/cert.h"
#include "pkg/corvlet/certificate/manager.h"

namespace unicorv::pkg::corvlet::util::csr {

// The signed certificate (PEM) for the node's key, waiting at most `wait`
// (an hour) for the decision; a watch that ends first fails the wait.
base::Result<std::string> RequestNodeCertificate(certificate::CSRClient& client, const std::string& key_pem,
                                                 const std::string& node_name, std::stop_token stop = {},
                                                 std::chrono::nanoseconds wait = std::chrono::hours(1));

// "node-csr-" and the base64url (no padding) SHA-512/256 of the key PEM,
// the common name, each organisation and each usage, each item base64url
// encoded and followed by "|".
std::string DigestedName(const std::string& key_pem, const client::util::cert::Name& subject,
                         const std::vector<std::string>& usages);

}  // namespace unicorv::pkg::corvlet::util::csr
