/*
 * Carries one watch stream through two bounded queues, up_ for requests and down_ for responses,
 * with one mutex and condition variable shared by both ends. Once a Deliver is set, responses
 * bypass down_ and run the client's function on the writing thread. Break drops whatever is
 * queued, while MemberFinished leaves it readable. ClientFinish waits for MemberFinished even on a
 * broken pipe.
 */
#include "hoard/embed/local_watch.h"

namespace unicorv::hoard::embed {

bool LocalWatchPipe::ClientWrite(const pb::WatchRequest& r) {
  base::MutexLock l(mu_);
  cv_.Wait(l, [&]() REQUIRES(mu_) { return up_.size() < kUpLen || broken_ != Ending::kNone || finished_; });
  // A write after the end fails, as on a finished call.
  if (broken_ != Ending::kNone || finished_ || writes_done_) return false;
  up_.push_back(r);
  cv_.NotifyAll();
  return true;
}

void LocalWatchPipe::ClientDeliverTo(Deliver d) {
  std::deque<pb::WatchResponse> early;
  Deliver* set = nullptr;
  {
    base::MutexLock l(mu_);
    deliver_ = std::move(d);
    set = &deliver_;
    early.swap(down_);
    if (!early.empty()) cv_.NotifyAll();  // a writer waiting for room
  }
  for (auto& r : early) (*set)(r);
}

bool LocalWatchPipe::Delivered(pb::WatchResponse& r) {
  Deliver* d = nullptr;
  {
    base::MutexLock l(mu_);
    // Only the pointer is taken under mu_, so the callback runs unlocked and may call back into
    // the pipe without deadlock.
    if (deliver_) d = &deliver_;
  }
  if (d == nullptr) return false;
  (*d)(r);
  return true;
}

bool LocalWatchPipe::ClientRead(pb::WatchResponse* r) {
  base::MutexLock l(mu_);
  cv_.Wait(l, [&]() REQUIRES(mu_) { return !down_.empty() || broken_ != Ending::kNone || finished_; });
  if (broken_ != Ending::kNone || down_.empty()) return false;
  // Writers wait only at the bound, so just the pop from 64 to 63 has to wake them.
  bool was_full = down_.size() >= kDownLen;
  *r = std::move(down_.front());
  down_.pop_front();
  if (was_full) cv_.NotifyAll();
  return true;
}

void LocalWatchPipe::ClientWritesDone() {
  base::MutexLock l(mu_);
  writes_done_ = true;
  cv_.NotifyAll();
}

grpc::Status LocalWatchPipe::ClientFinish() {
  base::MutexLock l(mu_);
  cv_.Wait(l, [&]() REQUIRES(mu_) { return finished_.has_value(); });
  // A break outranks the service's own status: Break(kClient), then MemberFinished(OK), still
  // gives CANCELLED.
  switch (broken_) {
    case Ending::kClient:
      return grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled");
    case Ending::kMember:
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the store member has stopped");
    case Ending::kNone:
      break;
  }
  return *finished_;
}

bool LocalWatchPipe::MemberRead(pb::WatchRequest* r) {
  base::MutexLock l(mu_);
  cv_.Wait(l, [&]() REQUIRES(mu_) { return !up_.empty() || writes_done_ || broken_ != Ending::kNone; });
  // Requests queued before ClientWritesDone are still handed out; false comes once up_ is empty.
  if (broken_ != Ending::kNone || up_.empty()) return false;
  bool was_full = up_.size() >= kUpLen;
  *r = std::move(up_.front());
  up_.pop_front();
  if (was_full) cv_.NotifyAll();
  return true;
}

v3rpc::InstantWrites::Result LocalWatchPipe::MemberTryWrite(pb::WatchResponse& r) {
  using Result = v3rpc::InstantWrites::Result;
  {
    base::MutexLock l(mu_);
    if (broken_ != Ending::kNone) return Result::kBroken;
    if (!deliver_) {
      // Returns before the move, so the caller keeps `r` intact and can offer it again.
      if (down_.size() >= kDownLen) return Result::kFull;
      down_.push_back(std::move(r));
      if (down_.size() == 1) cv_.NotifyAll();
      return Result::kWritten;
    }
  }
  Delivered(r);
  return Result::kWritten;
}

bool LocalWatchPipe::MemberWrite(const pb::WatchResponse& r) {
  {
    base::MutexLock l(mu_);
    if (broken_ != Ending::kNone) return false;
  }
  // Deliver takes a mutable reference, so it gets a copy.
  pb::WatchResponse own = r;
  if (Delivered(own)) return true;
  base::MutexLock l(mu_);
  cv_.Wait(l, [&]() REQUIRES(mu_) { return down_.size() < kDownLen || broken_ != Ending::kNone; });
  if (broken_ != Ending::kNone) return false;
  down_.push_back(r);
  if (down_.size() == 1) cv_.NotifyAll();
  return true;
}

void LocalWatchPipe::MemberFinished(const grpc::Status& st) {
  base::MutexLock l(mu_);
  finished_ = st;
  cv_.NotifyAll();
}

void LocalWatchPipe::Break(Ending why) {
  base::MutexLock l(mu_);
  // After MemberFinished a break changes nothing, so queued responses and the service's status
  // survive it.
  if (broken_ != Ending::kNone || finished_) return;
  broken_ = why;
  down_.clear();
  up_.clear();
  cv_.NotifyAll();
}

}  // namespace unicorv::hoard::embed
