// What the two runtime interface clients share: a call's context with its
// deadline, the text form of gRPC errors and the connection.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/status.h"

namespace unicorv::pkg::corvlet::remote {

// What a client keeps as its request time-out: the one given, or 2 min (the
// agent configuration's default) when that is not positive, so that no call
// goes without a deadline.
std::chrono::nanoseconds RequestTimeoutOf(std::chrono::nanoseconds given);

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
