// The Watch service: one watch stream of the key space per call, a receive
// loop that creates and cancels watches, and a send loop that relays events,
// progress reports and control answers in order. A watch's events are held
// back until its creation answer has been sent. With authentication on, the
// call's token must be valid and each new watch needs READ on its keys.
//
// Thread safety: each call runs on its own threads; the service holds no
// per-call state.
#pragma once

#include <chrono>

#include "base/clock/clock.h"
#include "hoard/hoardserver/api/v3rpc/call.h"
#include "hoard/hoardserver/hoardserverpb/rpc.grpc.pb.h"

namespace unicorv::hoard::hoardserver::api::v3rpc {

inline constexpr std::chrono::minutes kDefaultProgressReportInterval{10};

std::chrono::milliseconds GetProgressReportInterval();
void SetProgressReportIntervalForTest(std::chrono::milliseconds d);

class WatchService final : public ::hoardserverpb::Watch::Service {
 public:
  // REQUIRES: all outlive the service. The progress ticks run on `clock`
  // (null: the real one).
  WatchService(V3Server* s, StreamRegistry* reg, base::clock::Clock* clock = nullptr)
      : s_(s), reg_(reg), clock_(clock) {}
  grpc::Status Watch(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<::hoardserverpb::WatchResponse, ::hoardserverpb::WatchRequest>* stream) override;

 private:
  V3Server* s_;
  StreamRegistry* reg_;
  base::clock::Clock* clock_;
};

}  // namespace unicorv::hoard::hoardserver::api::v3rpc
