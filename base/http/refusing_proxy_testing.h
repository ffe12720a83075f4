// For tests of clients that should go through the environment's proxy: a
// forward proxy on loopback that records the first line of each request it
// gets and refuses it, so nothing is ever sent on to the named host.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/http/accept_loop_testing.h"
#include "base/mutex.h"
#include "base/testing/scoped_env.h"

namespace unicorv::base::http::testing {

class RefusingProxy {
 public:
  RefusingProxy()
      : loop_([this](int fd) {
          std::string head;
          char buf[512];
          while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
          }
          {
            MutexLock l(mu_);
            first_lines_.push_back(head.substr(0, head.find("\r\n")));
          }
          constexpr std::string_view kNo = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
          (void)::send(fd, kNo.data(), kNo.size(), MSG_NOSIGNAL);
          ::close(fd);
        }),
        addr(loop_.addr) {}

  std::vector<std::string> FirstLines() {
    MutexLock l(mu_);
    return first_lines_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> first_lines_ GUARDED_BY(mu_);
  AcceptLoop loop_;  // last: stopped before what it uses goes

 public:
  const std::string addr;
};

// This proxy as the environment's for both schemes while the object lives,
// with no exceptions from NO_PROXY.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const RefusingProxy& p)
      : via_("http://" + p.addr),
        http_("HTTP_PROXY", via_.c_str()),
        https_("HTTPS_PROXY", via_.c_str()),
        http_lower_("http_proxy", nullptr),
        https_lower_("https_proxy", nullptr),
        no_("NO_PROXY", nullptr),
        no_lower_("no_proxy", nullptr) {}

 private:
  std::string via_;
  base::testing::ScopedEnv http_, https_, http_lower_, https_lower_, no_, no_lower_;
};

}  // namespace unicorv::base::http::testing
