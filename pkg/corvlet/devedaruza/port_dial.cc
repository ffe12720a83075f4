#include "pkg/corvlet/devedaruza/port_dial.h"

#include <errno.h>
#include <sys/socket.h>

#include <utility>

#include "base/clock/clock.h"
#include "base/http/loop_call.h"
#include "base/http/ready.h"
#include "base/mutex.h"

namespace unicorv::pkg::corvlet::devedaruza {
namespace {

class PendingPortDial : public std::enable_shared_from_this<PendingPortDial> {
 public:
  PendingPortDial(int fd, std::string peer, std::string what, PortDialDone done)
      : fd_(fd), what_(std::move(what)), done_(std::move(done)), conn_(base::http::AdoptSocket(fd, std::move(peer))) {}

  void Start(std::chrono::milliseconds limit) {
    std::weak_ptr<PendingPortDial> weak = weak_from_this();
    base::MutexLock l(mu_);
    // The timer keeps the dial until it fired or was stopped; the clock
    // runs its function under its lock, so it only posts.
    timer_ = base::clock::RealClock::Get().AfterFunc(
        std::chrono::duration_cast<base::clock::Duration>(limit), [self = shared_from_this()] {
          base::http::PostOnLoop([self] { self->End(ETIMEDOUT); });
        });
    WaitLocked();
  }

 private:
  void WaitLocked() REQUIRES(mu_) {
    base::http::AsReady(*conn_)->WhenWritable([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Writable();
    });
  }

  // On the loop: the connect ended, or the socket woke before it did.
  void Writable() {
    {
      base::MutexLock l(mu_);
      if (!conn_) return;
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) return EndLocked(err);
      sockaddr_storage peer{};
      socklen_t plen = sizeof peer;
      if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &plen) != 0 && errno == ENOTCONN) {
        return WaitLocked();  // the kernel says nothing yet
      }
    }
    End(0);
  }

  void End(int err) {
    base::MutexLock l(mu_);
    EndLocked(err);
  }

  // Once: the connection (err 0) or its failure to `done`, posted to a
  // loop so that nothing runs under the lock or the caller's call.
  void EndLocked(int err) REQUIRES(mu_) {
    if (!conn_) return;
    std::unique_ptr<base::http::HijackedConn> conn = std::move(conn_);
    std::unique_ptr<base::clock::Timer> timer = std::move(timer_);
    if (timer) timer->Stop();
    base::Result<std::unique_ptr<base::http::HijackedConn>> out = base::Internal("unset");
    if (err == 0) {
      out = std::move(conn);
    } else {
      conn->Close();
      conn.reset();
      out = base::ErrnoStatus(err, what_);
    }
    auto result = std::make_shared<base::Result<std::unique_ptr<base::http::HijackedConn>>>(std::move(out));
    base::http::PostOnLoop([done = std::move(done_), result, timer = std::shared_ptr<base::clock::Timer>(
                                                                    std::move(timer))]() mutable {
      timer.reset();  // off the dial's lock and the clock's
      done(std::move(*result));
    });
  }

  const int fd_;  // conn_'s
  const std::string what_;
  base::Mutex mu_;
  PortDialDone done_ GUARDED_BY(mu_);
  std::unique_ptr<base::http::HijackedConn> conn_ GUARDED_BY(mu_);  // null once ended
  std::unique_ptr<base::clock::Timer> timer_ GUARDED_BY(mu_);
};

}  // namespace

void AwaitPortDial(int fd, std::string peer, std::string what, std::chrono::milliseconds limit, PortDialDone done) {
  auto dial = std::make_shared<PendingPortDial>(fd, std::move(peer), std::move(what), std::move(done));
  dial->Start(limit);
}

}  // namespace unicorv::pkg::corvlet::devedaruza
