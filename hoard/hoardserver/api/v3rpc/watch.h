// The Watch service: one watch stream of the key space per call, which
// creates and cancels watches as the client asks and relays events,
// progress reports and control answers in order. A watch's events follow
// its creation answer. With authentication on, the call's token must be
// valid and each new watch needs READ on its keys.
//
// A call holds no thread while it waits: gRPC's reactions, the key space's
// sends and the progress ticks hand the call's work to a small shared pool,
// which runs it for one call at a time and lets go when there is none.
//
// ServeWatch serves one such stream for a caller of this process (no token,
// no deadline) over a stream that blocks, the same way.
//
// Thread safety: the service holds no per-call state.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/shares.h"
#include "hoard/hoardserver/api/v3rpc/call.h"
#include "hoard/hoardserver/hoardserverpb/rpc.grpc.pb.h"

namespace unicorv::hoard::hoardserver::api::v3rpc {

using WatchStreamIO = grpc::ServerReaderWriterInterface<::hoardserverpb::WatchResponse, ::hoardserverpb::WatchRequest>;

inline constexpr std::chrono::minutes kDefaultProgressReportInterval{10};

std::chrono::milliseconds GetProgressReportInterval();
void SetProgressReportIntervalForTest(std::chrono::milliseconds d);

class WatchService final : public ::hoardserverpb::Watch::CallbackService {
 public:
  // REQUIRES: all outlive the service. The progress ticks run on `clock`
  // (null: the real one).
  WatchService(V3Server* s, StreamRegistry* reg, base::clock::Clock* clock = nullptr)
      : s_(s), reg_(reg), clock_(clock) {}
  grpc::ServerBidiReactor<::hoardserverpb::WatchRequest, ::hoardserverpb::WatchResponse>* Watch(
      grpc::CallbackServerContext* ctx) override;

 private:
  V3Server* s_;
  StreamRegistry* reg_;
  base::clock::Clock* clock_;
};

// The metadata field a relayed watch call carries the key of its lent
// charge in (LendWatchCharge). A relay drops a field of this name its
// client sent.
inline constexpr std::string_view kWatchChargeKey = "x-watch-charge";

// Lends `c` (what the call's client may hold of a server's answer budget)
// to the watch call that carries the returned key under kWatchChargeKey:
// the answers the call's session holds for its client are then counted
// there, and a watch whose next events find the client past its part is
// cancelled (an answer "canceled" with no compaction revision, the reason
// logged) rather than queued, its unsent events dropped, so that the
// client watches again from the revision it has. The key is random: a call
// carrying any other finds no charge and holds a few answers a stream, as a
// caller of this process does.
std::string LendWatchCharge(base::Shares::Charge c);
// The key's charge, if no call took it yet, goes. Once the call has ended.
void WithdrawWatchCharge(const std::string& key);
// A stream of this process that may take an answer at once, without
// blocking: kWritten (the answer moved from), kFull (left as it was; a
// blocking write would wait) or kBroken (the stream ended).
class InstantWrites {
 public:
  enum class Result { kWritten, kFull, kBroken };
  virtual ~InstantWrites() = default;
  virtual Result TryWrite(::hoardserverpb::WatchResponse& r) = 0;
};

// Serves the watch stream `stream` of a caller in this process until
// `cancel` is requested (by the caller going or the member stopping); then
// `abort` must end the stream's pending reads and writes. The capability
// and authentication checks are those of a call over the connection.
// With `instant` (the same stream), the pass that made an answer writes it
// there itself while the stream takes it at once; only an answer the
// stream has no room for waits for the serving thread's blocking write;
// the passes then run on the delivery threads.
grpc::Status ServeWatch(V3Server* s, WatchStreamIO* stream, std::stop_source cancel,
                        std::function<void()> abort, base::clock::Clock* clock = nullptr,
                        InstantWrites* instant = nullptr);

}  // namespace unicorv::hoard::hoardserver::api::v3rpc
