#include "base/http/loop_call.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "base/http/conn.h"
#include "base/http/open_on_loop.h"
#include "base/http/ready.h"
#include "base/http/ready_body.h"
#include "base/mutex.h"
#include "base/strings/quote.h"

namespace unicorv::base::http {

namespace {

namespace net = boost::asio;

// The answer's body read whole from the loops, within the call's bound and
// what is left of its deadline; the end, the bound, the deadline or the
// cancel ends it, once.
class Call final : public std::enable_shared_from_this<Call> {
 public:
  Call(std::shared_ptr<Client> client, std::string what, size_t max, LoopCallDone done)
      : client_(std::move(client)), what_(std::move(what)), max_(max), done_(std::move(done)) {}

  // `deadline`, `cancel`: the whole call's.
  void Headed(base::Result<Opened> got, std::chrono::steady_clock::time_point deadline, std::stop_token cancel) {
    if (!got.ok()) return Finish(got.status());
    if (auto n = got->head.find(bh::field::content_length); n != got->head.end()) {
      // The head first: an answer whose length is past the bound is refused
      // before its body is read.
      uint64_t length = 0;
      for (char c : n->value()) length = c >= '0' && c <= '9' ? length * 10 + static_cast<uint64_t>(c - '0') : length;
      if (TooLong(length)) {
        if (got->body) got->body->Close();
        return Finish(Longer());
      }
    }
    if (!got->body) return Finish(Response(std::move(got->head)));
    body_ = std::move(got->body);
    {
      base::MutexLock l(mu_);
      head_ = std::move(got->head);
      std::weak_ptr<Call> weak = weak_from_this();
      // The timer and the cancel only hand their news to a loop.
      const auto left = std::max(deadline - base::clock::RealClock::Get().SteadyNow(),
                                 std::chrono::steady_clock::duration::zero());
      timer_ = base::clock::RealClock::Get().AfterFunc(left, [weak] {
        net::post(internal::Loops::Get().Next(), [weak] {
          if (auto self = weak.lock()) self->Finish(DeadlineExceeded(self->what_ + ": i/o timeout"));
        });
      });
      on_cancel_.emplace(std::move(cancel), [weak] {
        net::post(internal::Loops::Get().Next(), [weak] {
          if (auto self = weak.lock()) self->Finish(Cancelled(self->what_ + ": cancelled"));
        });
      });
    }
    Read();
  }

 private:
  void Read() {
    std::optional<base::Result<Response>> end;
    {
      base::MutexLock l(mu_);
      while (!finished_ && !end) {
        auto more = body_->TryNext(got_);
        if (more.ok() && !*more) {
          Response res(std::move(head_));
          res.body() = std::move(got_);
          end.emplace(std::move(res));
        } else if (more.ok()) {
          if (TooLong(got_.size())) end.emplace(Longer());
        } else if (Is(more.status(), kErrWouldBlock)) {
          break;
        } else {
          end.emplace(Unavailable(what_ + ": read: " + more.status().message()));
        }
      }
      if (finished_) return;
    }
    if (end) return Finish(std::move(*end));
    body_->WhenReadable([self = shared_from_this()] { self->Read(); });
  }

  bool TooLong(uint64_t n) const { return n > max_; }
  base::Status Longer() const {
    return Unavailable(what_ + ": the answer is longer than " + std::to_string(max_) + " bytes");
  }

  // Once: the body is closed, and `done` runs on a loop.
  void Finish(base::Result<Response> r) {
    LoopCallDone done;
    {
      base::MutexLock l(mu_);
      if (finished_) return;
      finished_ = true;
      if (timer_) timer_->Stop();
      done = std::move(done_);
    }
    if (body_) body_->Close();
    auto result = std::make_shared<base::Result<Response>>(std::move(r));
    net::post(internal::Loops::Get().Next(), [done = std::move(done), result] { done(std::move(*result)); });
  }

  const std::shared_ptr<Client> client_;  // its state is the exchange's
  const std::string what_;
  const size_t max_;
  base::Mutex mu_;
  LoopCallDone done_ GUARDED_BY(mu_);
  bool finished_ GUARDED_BY(mu_) = false;
  Response head_ GUARDED_BY(mu_);
  std::unique_ptr<ReadyBody> body_;  // set before the reads begin, then only used
  std::string got_ GUARDED_BY(mu_);
  std::unique_ptr<base::clock::Timer> timer_ GUARDED_BY(mu_);
  std::optional<std::stop_callback<std::function<void()>>> on_cancel_ GUARDED_BY(mu_);
};

bool HttpUrl(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.starts_with(scheme)) return url.size() > scheme.size() && url[scheme.size()] != '/';
  }
  return false;
}

}  // namespace

void PostOnLoop(std::function<void()> f) { net::post(internal::Loops::Get().Next(), std::move(f)); }

void CallOnLoop(std::string_view url, Request req, LoopCallOptions opts, std::stop_token cancel,
                LoopCallDone done) {
  std::string what = std::string(req.method_string()) + " " + base::strings::Quote(url);
  if (!HttpUrl(url)) return done(InvalidArgument(what + ": unsupported URL " + std::string(url)));
  ClientOptions o;
  o.tls = std::move(opts.tls);
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts.timeout);
  o.dial_timeout = std::max(timeout, std::chrono::milliseconds(1));
  auto client = std::make_shared<Client>(std::move(o));
  const auto deadline = base::clock::RealClock::Get().SteadyNow() + opts.timeout;
  req.keep_alive(false);
  auto call = std::make_shared<Call>(client, std::move(what), opts.max_answer_bytes, std::move(done));
  // The head within the whole call's deadline; the body then within what is left of it.
  (void)OpenOnLoop(*client, url, std::move(req), cancel, std::max(timeout, std::chrono::milliseconds(1)),
                   [call, deadline, cancel](base::Result<Opened> got) { call->Headed(std::move(got), deadline, cancel); });
}

}  // namespace unicorv::base::http
