// For tests: a loopback listener whose connections are each handed, one at a
// time, to a function of the test's on a thread of the listener's own.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "base/http/http.h"

namespace unicorv::base::http::testing {

class AcceptLoop {
 public:
  // `on_conn` gets each accepted socket and owns it from then on.
  explicit AcceptLoop(std::function<void(int fd)> on_conn) {
    lfd_ = *Listen("127.0.0.1:0");
    addr = LocalAddress(lfd_);
    thread_ = std::thread([this, on_conn = std::move(on_conn)] {
      for (;;) {
        int fd = ::accept(lfd_, nullptr, nullptr);
        if (fd < 0) return;
        on_conn(fd);
      }
    });
  }
  ~AcceptLoop() { Stop(); }
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // Ends the loop once the function in progress returns; no call after.
  void Stop() {
    if (lfd_ < 0) return;
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
    lfd_ = -1;
  }

  std::string addr;

 private:
  int lfd_ = -1;
  std::thread thread_;
};

}  // namespace unicorv::base::http::testing
