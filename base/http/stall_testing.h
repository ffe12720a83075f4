// Test helpers for a client's connections: a listener that accepts and then
// never answers (a server stalling its TLS handshake), and the keep-alive
// settings of the socket this process holds towards an address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/http/accept_loop_testing.h"
#include "base/mutex.h"

namespace unicorv::base::http::testing {

// Accepts on a loopback port, lets the client speak first and never
// answers, keeping every connection open until it goes.
class StalledListener {
 public:
  StalledListener()
      : loop_([this](int fd) {
          {
            base::MutexLock l(mu_);
            held_.push_back(fd);
            if (closing_) ::shutdown(fd, SHUT_RDWR);
          }
          char c;
          (void)::recv(fd, &c, 1, MSG_PEEK);  // the first bytes (a ClientHello), or the end
          base::MutexLock l(mu_);
          ++greeted_;
          cv_.NotifyAll();
        }),
        addr(loop_.addr) {}
  ~StalledListener() {
    {
      base::MutexLock l(mu_);
      closing_ = true;
      for (int fd : held_) ::shutdown(fd, SHUT_RDWR);
    }
    loop_.Stop();
    base::MutexLock l(mu_);
    for (int fd : held_) ::close(fd);
  }
  // Blocks until a client sent its first bytes on a connection (or gave up).
  void WaitGreeted() {
    base::MutexLock l(mu_);
    cv_.Wait(l, [&]() REQUIRES(mu_) { return greeted_ > 0; });
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<int> held_ GUARDED_BY(mu_);
  int greeted_ GUARDED_BY(mu_) = 0;
  bool closing_ GUARDED_BY(mu_) = false;
  AcceptLoop loop_;  // last: stopped before what it uses goes

 public:
  const std::string addr;
};

struct KeepAliveSetting {
  int on = -1, idle = -1, interval = -1;  // -1: no socket towards the address
};

// The keep-alive options of this process's socket connected to `addr`
// ("ip:port").
inline KeepAliveSetting KeepAliveTowards(const std::string& addr) {
  KeepAliveSetting k;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET) continue;
    char ip[INET_ADDRSTRLEN] = {};
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    if (std::string(ip) + ":" + std::to_string(ntohs(in->sin_port)) != addr) continue;
    socklen_t n = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &k.on, &n);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idle, &n);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval, &n);
    return k;
  }
  return k;
}

}  // namespace unicorv::base::http::testing
