// One SSH connection to one node (a tunnel) and the forwarded connections
// it carries: each Dial asks the node to open a TCP connection and hands the
// caller a local socket joined to it. The node's host key must be in the
// known-hosts list the tunnel is given: an unknown or different key fails
// the opening, never accepted on first sight.
//
// Thread safety: Open and Close once each, from one thread; Dial from any
// number of threads. One thread per open tunnel owns the SSH session and
// moves the bytes of every forwarded connection.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "pkg/ssh/keys.h"

struct ssh_session_struct;

namespace unicorv::pkg::ssh {

// Host keys the tunnels accept, one "<host> <key type> <base64 key>" a line
// (the node's side of an authorized-keys line after its host).
class KnownHosts {
 public:
  void Add(const std::string& host, const std::string& key_type, const std::string& base64);
  bool Knows(const std::string& host, const std::string& key_type, const std::string& base64) const;
  // A missing file is an empty list: every host is then unknown.
  static base::Result<std::shared_ptr<KnownHosts>> Load(const std::string& path);

 private:
  mutable base::Mutex mu_;
  std::multimap<std::string, std::string> keys_ GUARDED_BY(mu_);  // host -> "type base64"
};

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual base::Status Open() = 0;
  // A connected local socket, owned by the caller, joined to `address`
  // ("host:port") as the node reaches it.
  virtual base::Result<int> Dial(const std::string& network, const std::string& address) = 0;
  virtual base::Status Close() = 0;
};

// Counters of every opening attempt and of the failed ones.
double TunnelOpenCount();
double TunnelOpenFailCount();

class SSHTunnel final : public Tunnel {
 public:
  // `port` is "22" for nodes.
  SSHTunnel(std::string user, Signer key, std::string host, std::shared_ptr<const KnownHosts> known_hosts,
            std::string port = "22");
  ~SSHTunnel() override;

  base::Status Open() override;
  base::Result<int> Dial(const std::string& network, const std::string& address) override;
  base::Status Close() override;

  // How long the TCP connection may take; the handshake may then be silent
  // for 30 s at most.
  static constexpr std::chrono::seconds kConnectTimeout{150};

 private:
  struct Pending;
  struct Forward;
  void Loop(std::stop_token stop);

  const std::string user_, host_, port_;
  Signer key_;
  std::shared_ptr<const KnownHosts> known_hosts_;
  ssh_session_struct* session_ = nullptr;  // owned by the loop once open
  std::jthread loop_;

  base::Mutex mu_;
  bool open_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Pending>> pending_ GUARDED_BY(mu_);
  base::CondVar done_cv_;
  int wake_[2] = {-1, -1};
};

// The tunnel to `host` for `user` with the private key of `key_file`.
base::Result<std::unique_ptr<Tunnel>> NewSSHTunnel(const std::string& user, const std::string& key_file,
                                                   const std::string& host, std::shared_ptr<const KnownHosts> known_hosts);

}  // namespace unicorv::pkg::ssh
