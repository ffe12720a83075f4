// What the two runtime interface clients share: a call's context with its
// deadline, the text form of gRPC errors and the connection.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/status.h"

namespace unicorv::pkg::corvlet::remote {

// A client context with a deadline of now + `d`; none when `d` is zero.
class CallContext {
 public:
  explicit CallContext(std::chrono::nanoseconds d) {
    if (d > std::chrono::nanoseconds::zero()) ctx_.set_deadline(std::chrono::system_clock::now() + d);
  }
  grpc::ClientContext* get() { return &ctx_; }

 private:
  grpc::ClientContext ctx_;
};

// "rpc error: code = %d desc = %s", with the code carried over.
base::Status FromGrpc(const grpc::Status& s);

// A connection to the unix socket at `path`, without transport security and
// without message-size limits; it connects on first use.
std::shared_ptr<grpc::Channel> Dial(const std::string& path);

}  // namespace unicorv::pkg::corvlet::remote
