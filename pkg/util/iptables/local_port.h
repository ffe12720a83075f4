// Host ports held open while rules that send traffic to them exist, so no
// other process takes them: node ports and external IPs of the service
// proxy, host ports of the agent's pods.
//
// Thread safety: OpenLocalPort and RevertPorts may run on any thread; a
// Closeable is closed by its one owner.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/status.h"

namespace unicorv::pkg::util::iptables {

// A host port held open while rules for it exist.
struct LocalPort {
  std::string desc;
  std::string ip;  // empty: every address of both families
  int port = 0;
  std::string protocol;  // "tcp" or "udp"

  // "\"nodePort for default/web:\" (:30080/tcp)".
  std::string String() const;
  auto operator<=>(const LocalPort&) const = default;
};

class Closeable {
 public:
  virtual ~Closeable() = default;
  virtual base::Status Close() = 0;
};

class PortOpener {
 public:
  virtual ~PortOpener() = default;
  virtual base::Result<std::shared_ptr<Closeable>> OpenLocalPort(const LocalPort& lp) = 0;
};

// Listens (tcp) or binds (udp) on the port; never accepts. Logs nothing:
// each caller reports what it holds the port for in its own words.
base::Result<std::shared_ptr<Closeable>> OpenLocalPort(const LocalPort& lp);

// The service proxy's opener: logs each port it opens at verbosity 2.
class ListenPortOpener final : public PortOpener {
 public:
  base::Result<std::shared_ptr<Closeable>> OpenLocalPort(const LocalPort& lp) override;
};

using PortsMap = std::map<LocalPort, std::shared_ptr<Closeable>>;

// Closes the ports of `replacement` that `previous` did not hold.
void RevertPorts(const PortsMap& replacement, const PortsMap& previous);

}  // namespace unicorv::pkg::util::iptables
