// The JSON gateway of the version-3 API: every method of KV, Watch, Lease,
// Cluster, Maintenance and Auth again as an HTTP POST under "/v3alpha/"
// whose body and answer are the messages in JSON form (json.h).
//
// The gateway is a gRPC client of the store's own client listener, so every
// call passes the same interceptors, auth and limits as any other client's.
// Headers "Grpc-Metadata-<key>" become the call's metadata "<key>" (the
// auth token travels as "Grpc-Metadata-Token"); "Authorization" becomes
// "authorization".
//
// Answers: 200 with the response message; a failed call gets the HTTP
// status of its gRPC code and {"error":<message>,"code":<gRPC code>}.
// Streaming methods (Watch, LeaseKeepAlive, Snapshot) take a body of one or
// more request objects one after the other, send them in order and then
// close their sending side; the answer is chunked, one line
// {"result":<response>} per response message. A call that fails after the
// first line ends with the line
// {"error":{"grpc_code":..,"http_code":..,"message":..,"http_status":..}}.
//
// A gateway is a base::Service and comes started. A stop cancels every
// running call and answers later requests 503; Wait tells when the running
// calls have ended.
//
// Thread safety: Serve may run on many threads at once; the stop from any.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include "base/http/http.h"
#include "base/service.h"

namespace grpc {
class Channel;
class ChannelCredentials;
}  // namespace grpc

namespace unicorv::hoard::hoardserver::api::gateway {

namespace http = base::http;

// One route: the HTTP path and the full gRPC method name it calls.
struct Route {
  std::string_view path;
  std::string_view method;
};
// Every route, in the order the services declare their methods.
const std::vector<Route>& Routes();

// The HTTP status a failed call is answered with.
int HTTPStatusFromCode(grpc::StatusCode code);

// A channel to the store's listener at `address` ("host:port"), with no
// limit on the size of answers.
std::shared_ptr<grpc::Channel> Dial(const std::string& address,
                                    std::shared_ptr<grpc::ChannelCredentials> creds);

class Gateway : public base::Service {
 public:
  explicit Gateway(std::shared_ptr<grpc::Channel> channel);
  ~Gateway() override;
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Serves one request whose path is under "/v3alpha/".
  void Serve(http::ServerRequest& r, http::ResponseWriter& w) const;
  // A handler calling Serve; this gateway must outlive it.
  http::Handler AsHandler() const;

 protected:
  base::Status OnStart() override { return base::OkStatus(); }
  void OnStopRequested() override;
  base::Status OnStop() override { return base::OkStatus(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace unicorv::hoard::hoardserver::api::gateway
