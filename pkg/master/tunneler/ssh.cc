/*
 * Keeps a list of SSH tunnels in step with the current node addresses and dials through it. Run
 * prepares the key pair, the known hosts and the tunnel list, then starts two loops: one hands the
 * public key to the install callback, the other passes addresses to the tunnel list. The loops
 * stamp the time of their last sync, and the health check fails when either stamp grows too old.
 * Stop ends and joins both loops.
 */
#include "pkg/master/tunneler/ssh.h"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"
#include "machinery/util/wait/wait.h"
#include "pkg/ssh/keys.h"

namespace unicorv::pkg::master::tunneler {

namespace wait = ::unicorv::machinery::util::wait;

SSHTunneler::SSHTunneler(std::string user, std::string key_file, std::string health_check_url,
                         InstallSSHKeyFunc install, base::clock::Clock& clock)
    : user_(std::move(user)), key_file_(std::move(key_file)), health_check_url_(std::move(health_check_url)),
      install_(std::move(install)), clock_(clock) {}

// Both loops use `this`, so they have to be joined before the members go away.
SSHTunneler::~SSHTunneler() { Stop(); }

int64_t SSHTunneler::Now() const {
  // Whole seconds from the injected clock, so a test clock drives both lags.
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
}

int64_t SSHTunneler::SecondsSinceSync() const { return Now() - last_sync_.load(); }
int64_t SSHTunneler::SecondsSinceSSHKeySync() const { return Now() - last_key_sync_.load(); }

base::Result<int> SSHTunneler::Dial(const std::string& network, const std::string& address) {
  // Takes a share in the list, which keeps it alive through the dial. The pointer is null until
  // Run has stored a list.
  auto t = std::atomic_load(&tunnels_);
  if (!t) return base::FailedPrecondition("the SSH tunneler is not running");
  return t->Dial(network, address);
}

base::Status GenerateSSHKey(const std::string& private_path, const std::string& public_path) {
  // Made in memory before the disk is touched, so a failure here leaves existing files as they
  // are.
  auto key = ssh::GenerateKey(2048);
  if (!key.ok()) return key.status();
  std::error_code ec;
  bool exists = std::filesystem::exists(private_path, ec);
  if (ec) {
    base::LogError("Error detecting if private key exists: {}", ec.message());
  } else if (exists) {
    // Run calls this only when the public file is missing. A private key found alone is replaced,
    // not reused, so that both files come from the same new key.
    base::LogInfo("Private key exists, but public key does not");
    if (!std::filesystem::remove(private_path, ec)) base::LogError("Failed to remove stale private key: {}", ec.message());
  }
  auto priv = ssh::EncodePrivateKey(key->get());
  if (!priv.ok()) return priv.status();
  if (base::Status st = base::WriteFileAtomic(private_path, *priv, 0600); !st.ok()) return st;
  auto pub = ssh::EncodePublicKey(key->get());
  if (!pub.ok()) return pub.status();
  // Written whole under another name and renamed: the public file exists
  // only beside a complete private one.
  return base::WriteFileAtomic(public_path, *pub, 0600);
}

void SSHTunneler::Run(AddressFunc addresses) {
  // stop_ doubles as the mark that the tunneler is running: a second Run before Stop does nothing,
  // and its address function is not taken.
  if (stop_) return;
  stop_ = std::make_unique<std::stop_source>();
  if (addresses) addresses_ = std::move(addresses);
  // A name of exactly 32 characters stays whole; one of 33 loses its last character.
  if (user_.size() > 32) {
    base::LogWarning("SSH User is too long, truncating to 32 chars");
    user_.resize(32);
  }
  base::LogInfo("Setting up proxy: {} {}", user_, key_file_);
  const std::string public_path = key_file_ + ".pub";
  std::error_code ec;
  bool exists = std::filesystem::exists(public_path, ec);
  if (ec) {
    base::LogError("Error detecting if key exists: {}", ec.message());
  } else if (!exists) {
    base::LogInfo("Key doesn't exist, attempting to create");
    if (base::Status st = GenerateSSHKey(key_file_, public_path); !st.ok()) {
      base::LogError("Failed to create key pair: {}", st.message());
    }
  }
  auto known = ssh::KnownHosts::Load(key_file_ + ".known_hosts");
  if (!known.ok()) {
    base::LogError("Failed to read known hosts: {}", known.status().message());
    known = std::make_shared<ssh::KnownHosts>();
  }
  // Must be stored before the node loop starts, because that loop uses the pointer without a null
  // check.
  std::atomic_store(&tunnels_, std::make_shared<ssh::SSHTunnelList>(user_, key_file_, health_check_url_, *known,
                                                                    stop_->get_token(), creator_, clock_));
  // Stamped before the thread starts, so the lag counts from here until the first key install
  // succeeds.
  last_key_sync_ = Now();
  key_loop_ = std::jthread([this, stop = stop_->get_token()] { InstallSSHKeySyncLoop(stop); });
  last_sync_ = Now();
  node_loop_ = std::jthread([this, stop = stop_->get_token()] { NodesSyncLoop(stop); });
}

void SSHTunneler::InstallSSHKeySyncLoop(std::stop_token stop) {
  wait::Until(
      [this] {
        if (!install_) {
          base::LogError("Won't attempt to install ssh key: InstallSSHKey function is nil");
          return;
        }
        auto key = ssh::ParsePublicKeyFromFile(key_file_ + ".pub");
        if (!key.ok()) return base::LogError("Failed to load public key: {}", key.status().message());
        auto line = ssh::EncodeSSHKey(key->get());
        if (!line.ok()) return base::LogError("Failed to encode public key: {}", line.status().message());
        if (base::Status st = install_(user_, *line); !st.ok()) {
          return base::LogError("Failed to install ssh key: {}", st.message());
        }
        // Reached only after a successful install. Each failure above returns early and leaves the
        // old stamp, so repeated failures let the lag grow until the health check reports it.
        last_key_sync_ = Now();
      },
      kKeySyncPeriod, stop, clock_);
}

void SSHTunneler::NodesSyncLoop(std::stop_token stop) {
  wait::Until(
      [this] {
        std::vector<std::string> addrs;
        base::Status listed = base::OkStatus();
        if (addresses_) {
          auto got = addresses_();
          if (got.ok()) {
            addrs = std::move(*got);
          } else {
            listed = got.status();
          }
        }
        UNICORV_V(4)("Calling update w/ addrs: [{}]", fmt::join(addrs, " "));
        if (!listed.ok()) base::LogError("Failed to getAddresses: {}", listed.message());
        std::atomic_load(&tunnels_)->Update(addrs);
        last_sync_ = Now();
      },
      kNodeSyncPeriod, stop, clock_);
}

void SSHTunneler::Stop() {
  if (!stop_) return;
  stop_->request_stop();
  // Assigning an empty jthread joins the old one, so stop_ is reset only after both loops have
  // ended. For the same reason Stop must not be called from within a loop's own callback.
  key_loop_ = {};
  node_loop_ = {};
  stop_.reset();
}

// The check holds a share in the tunneler and so keeps it alive. A null tunneler counts as
// healthy.
server::server::healthz::CheckerPtr TunnelSyncHealthChecker(std::shared_ptr<const Tunneler> t) {
  return server::server::healthz::NamedCheck("SSH Tunnel Check", [t](const base::http::ServerRequest&) {
    if (!t) return base::OkStatus();
    // The limit itself still passes: a lag of 600 seconds is healthy, 601 is not. The tunnel sync
    // is tested first, so its message wins when both are late.
    if (int64_t lag = t->SecondsSinceSync(); lag > 600) {
      return base::Unavailable(fmt::format("Tunnel sync is taking to long: {}", lag));
    }
    if (int64_t lag = t->SecondsSinceSSHKeySync(); lag > 600) {
      return base::Unavailable(fmt::format("SSHKey sync is taking to long: {}", lag));
    }
    return base::OkStatus();
  });
}

}  // namespace unicorv::pkg::master::tunneler
