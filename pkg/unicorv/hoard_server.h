// The launcher's handle on the embedded store, a base::Service. It is not a
// supervised component: it is started during set-up, before every component,
// and stays up for the life of the process.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/service.h"
#include "base/status.h"
#include "hoard/embed/config.h"
#include "pkg/unicorv/certs.h"
#include "pkg/unicorv/extra_config.h"

namespace unicorv::hoard::embed {
class Hoard;
}

namespace unicorv::pkg::unicorv {

// The client URL the launcher serves the store on.
inline constexpr char kStoreClientURL[] = "https://127.0.0.1:2379";
// The peer URL the launcher listens on and advertises.
inline constexpr char kStorePeerURL[] = "https://127.0.0.1:2380";

// What the launcher sets in the store's defaults before --extra-config:
// the client port's TLS and both URLs (the initial cluster follows from
// the name and peer URLs after the entries).
void LauncherStoreConfig(const CertPaths& certs, hoard::embed::Config* c);
// The peer port's TLS, set after --extra-config when it names no peer TLS
// setting and some peer URL is a TLS one.
void LauncherPeerTLS(const CertPaths& certs, hoard::embed::Config* c);

class HoardServer final : public base::Service {
 public:
  // The store's defaults with `data_dir` as its data directory, its client
  // port on https://127.0.0.1:2379 open only to certificates of the store's
  // authority in `certs`, its peer port on https://127.0.0.1:2380 only to
  // the peer certificate (LauncherStoreConfig), then the "hoard" entries of
  // `extra` applied. Start waits at most `ready_timeout` for the store to be
  // ready.
  HoardServer(const std::string& data_dir, const ExtraOptionSlice& extra, const CertPaths& certs,
              std::chrono::milliseconds ready_timeout = std::chrono::seconds(60));
  ~HoardServer() override;

  static constexpr std::string_view Name() { return "hoard"; }
  const hoard::embed::Config& Config() const { return config_; }
  // Fires when the store stops by itself (a fail-stop on a storage fault);
  // the fault says why. REQUIRES: Start succeeded.
  std::stop_token StoreStopToken() const;
  base::Status StoreFault() const;
  // A leader of several members hands its leadership to another member
  // (the store is never stopped, but the process is about to end); any
  // other member does nothing.
  void HandOverLeadership();

  // Start: the store with its version-3 services on the client port, ready.
  // A store not ready within the time-out is stopped before Start returns
  // "Hoard took too long to start" (the launcher then ends the process).

 protected:
  base::Status OnStart() override;
  base::Status OnStop() override;

 private:
  struct Services;
  hoard::embed::Config config_;
  const std::chrono::milliseconds ready_timeout_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<hoard::embed::Hoard> hoard_;
};

}  // namespace unicorv::pkg::unicorv
