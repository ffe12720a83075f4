// The SSH tunneler: makes sure an RSA key pair exists on disk, keeps
// installing its public key for the SSH user on every node (through the
// cloud provider's function), keeps the tunnel list in step with the nodes'
// addresses, and offers the dial function of the API server's connections
// to nodes. Node host keys are taken from a known-hosts file beside the key
// (<key file>.known_hosts, "<host> <type> <base64>" lines): a node whose key
// is not listed gets no tunnel.
//
// Thread safety: Run and Stop from one thread; Dial and the Seconds* reads
// from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/status.h"
#include "pkg/ssh/tunnel_list.h"
#include "server/server/healthz/healthz.h"

namespace unicorv::pkg::master::tunneler {

using AddressFunc = std::function<base::Result<std::vector<std::string>>()>;
// Installs an authorized-keys line for a user on every node.
using InstallSSHKeyFunc = std::function<base::Status(const std::string& user, const std::string& key)>;

class Tunneler {
 public:
  virtual ~Tunneler() = default;
  virtual base::Result<int> Dial(const std::string& network, const std::string& address) = 0;
  virtual void Run(AddressFunc addresses) = 0;
  virtual void Stop() = 0;
  virtual int64_t SecondsSinceSync() const = 0;
  virtual int64_t SecondsSinceSSHKeySync() const = 0;
};

class SSHTunneler final : public Tunneler {
 public:
  SSHTunneler(std::string user, std::string key_file, std::string health_check_url, InstallSSHKeyFunc install,
              base::clock::Clock& clock = base::clock::RealClock::Get());
  ~SSHTunneler() override;

  base::Result<int> Dial(const std::string& network, const std::string& address) override;
  // A second call while running does nothing.
  void Run(AddressFunc addresses) override;
  // Ends the loops and waits for their current passes; open tunnels stay
  // open.
  void Stop() override;
  int64_t SecondsSinceSync() const override;
  int64_t SecondsSinceSSHKeySync() const override;

  const std::string& User() const { return user_; }
  // For tests: how tunnels are made (null: SSH to port 22).
  void SetTunnelCreator(ssh::TunnelCreator c) { creator_ = std::move(c); }

  static constexpr std::chrono::seconds kKeySyncPeriod{300};
  static constexpr std::chrono::seconds kNodeSyncPeriod{15};

 private:
  int64_t Now() const;
  // Every 300 s: the public key installed for the user on every node.
  void InstallSSHKeySyncLoop(std::stop_token stop);
  // Every 15 s: the tunnel list follows the nodes' addresses.
  void NodesSyncLoop(std::stop_token stop);

  std::string user_;
  const std::string key_file_, health_check_url_;
  InstallSSHKeyFunc install_;
  base::clock::Clock& clock_;
  ssh::TunnelCreator creator_;
  AddressFunc addresses_;

  std::atomic<int64_t> last_sync_{0};
  std::atomic<int64_t> last_key_sync_{0};
  std::shared_ptr<ssh::SSHTunnelList> tunnels_;  // set by Run, before the loops
  std::unique_ptr<std::stop_source> stop_;
  std::jthread key_loop_, node_loop_;
};

// Makes the key pair when the public key file is missing (a private key
// without its public half is replaced); the public file appears last.
base::Status GenerateSSHKey(const std::string& private_path, const std::string& public_path);

// The check "SSH Tunnel Check": fails once either loop has not succeeded for
// more than 600 s; always passes without a tunneler.
server::server::healthz::CheckerPtr TunnelSyncHealthChecker(std::shared_ptr<const Tunneler> t);

}  // namespace unicorv::pkg::master::tunneler
