#include "base/http/ready_body.h"

#include <optional>
#include <utility>

#include "base/http/detach.h"
#include "base/http/ready.h"
#include "base/mutex.h"

namespace unicorv::base::http {
namespace {

constexpr size_t kGather = 32 << 10;

class Relay final : public std::enable_shared_from_this<Relay> {
 public:
  Relay(std::shared_ptr<ReadyBody> body, std::shared_ptr<DetachedStream> out)
      : body_(std::move(body)), out_(std::move(out)) {}

  void Start(std::stop_token gone) {
    std::weak_ptr<Relay> weak = weak_from_this();
    // Both fire once the peer is gone, OnRoom also each time room came
    // after a full write; either may run under the stream's own lock,
    // which a write takes: the work goes to the stream's loop.
    out_->OnRoom([weak] {
      if (auto self = weak.lock()) self->out_->Post([weak] {
        if (auto self = weak.lock()) self->Room();
      });
    });
    out_->OnEnd([weak] {
      if (auto self = weak.lock()) self->out_->Post([weak] {
        if (auto self = weak.lock()) self->PeerGone();
      });
    });
    // Closing the body wakes its wait, whose step then ends the answer.
    on_gone_.emplace(std::move(gone), [body = std::weak_ptr<ReadyBody>(body_)] {
      if (auto b = body.lock()) b->Close();
    });
    Step();
  }

 private:
  void Room() {
    std::shared_ptr<Relay> keep;  // the full write's hold goes; Step takes its own
    {
      base::MutexLock l(mu_);
      if (!full_) return;
      full_ = false;
      keep = std::move(held_);
    }
    Step();
  }

  void PeerGone() {
    std::shared_ptr<Relay> keep;
    {
      base::MutexLock l(mu_);
      over_ = true;
      keep = std::move(held_);
    }
    body_->Close();
  }

  void Step() {
    auto self = shared_from_this();
    bool finish = false;
    {
      base::MutexLock l(mu_);
      if (over_ || full_) return;
      std::string got;
      for (;;) {
        base::Result<bool> more = body_->TryNext(got);
        if (more.ok() && *more && got.size() < kGather) continue;
        const bool ended = !more.ok() && !base::Is(more.status(), kErrWouldBlock);
        const bool over = ended || (more.ok() && !*more);
        bool room = true;
        if (!got.empty()) {
          room = out_->Write(got);
          got.clear();
        }
        if (over) {
          over_ = true;
          finish = true;
          break;
        }
        if (!room) {
          // OnRoom goes on; until then this keeps the relay.
          full_ = true;
          held_ = self;
          break;
        }
        if (more.ok()) continue;
        body_->WhenReadable([self] { self->Step(); });
        break;
      }
    }
    // Outside the lock: a finished answer runs its OnEnd at once.
    if (finish) out_->Finish();
  }

  const std::shared_ptr<ReadyBody> body_;
  const std::shared_ptr<DetachedStream> out_;
  std::optional<std::stop_callback<std::function<void()>>> on_gone_;
  base::Mutex mu_;
  bool over_ GUARDED_BY(mu_) = false;
  bool full_ GUARDED_BY(mu_) = false;
  std::shared_ptr<Relay> held_ GUARDED_BY(mu_);
};

}  // namespace

void RelayBody(std::unique_ptr<ReadyBody> body, std::shared_ptr<DetachedStream> out, std::stop_token gone) {
  auto relay = std::make_shared<Relay>(std::shared_ptr<ReadyBody>(std::move(body)), std::move(out));
  relay->Start(std::move(gone));
}

}  // namespace unicorv::base::http
