// Requests to a storage account's blob and file services, signed with the
// account's key in the services' Shared Key form: HMAC-SHA256 (keyed by the
// base64-decoded account key) over the verb, the standard headers, the
// "x-ms-" headers and the canonical resource, sent as
// "Authorization: SharedKey <account>:<signature>".
//
// Requests go to "https://<account>.<service>.<suffix>/<path>", or, when an
// endpoint is set, path-style to "<endpoint>/<account>/<path>" (a private
// endpoint or a test's loopback fake). Certificates are always checked.
//
// Thread safety: one client may serve several threads.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "base/http/http.h"
#include "base/status.h"

namespace unicorv::pkg::cloudprovider::azure {

inline constexpr char kStorageAPIVersion[] = "2016-05-31";

struct StorageRequest {
  std::string method;   // "GET", "PUT", "DELETE"
  std::string service;  // "blob" or "file"
  std::string path;     // "/container/blob", "/share"
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct StorageAnswer {
  int status = 0;
  std::string body;
};

// The text the signature is made over (`headers` with lower-case names,
// "content-length" among them when the body is not empty); `resource_path`
// is the request's path as sent.
std::string SharedKeyStringToSign(const std::string& method, const std::map<std::string, std::string>& headers,
                                  const std::string& account, const std::string& resource_path,
                                  const std::map<std::string, std::string>& query);
// base64(HMAC-SHA256(base64-decode(key), text)); a key that is no base64
// is an error.
base::Result<std::string> SharedKeySign(const std::string& key, const std::string& text);

class StorageClient {
 public:
  StorageClient(std::string account, std::string key, std::string suffix, std::string endpoint,
                const std::string& ca_file, std::chrono::nanoseconds timeout);

  // A non-2xx answer is an error holding the service's error code
  // ("LeaseIdMissing: HTTP 412"), with the HTTP status for IsHttpCode.
  base::Result<StorageAnswer> Do(StorageRequest req);
  const std::string& account() const { return account_; }

 private:
  std::string account_, key_, suffix_, endpoint_;
  std::chrono::nanoseconds timeout_;
  base::http::Client client_;
};

}  // namespace unicorv::pkg::cloudprovider::azure
