// The iptables proxier's vocabulary: fixed chain names, the hashed
// per-service and per-endpoint chain names, the restore-text line writer,
// probability texts, and the host ports held for node ports and local
// external IPs.
//
// Thread safety: the free functions are stateless; Probabilities is used
// under the proxier's lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace unicorv::pkg::proxy::iptables {

inline constexpr const char* kServicesChain = "CORV-SERVICES";
inline constexpr const char* kNodePortsChain = "CORV-NODEPORTS";
inline constexpr const char* kPostroutingChain = "CORV-POSTROUTING";
inline constexpr const char* kMarkMasqChain = "CORV-MARK-MASQ";
inline constexpr const char* kMarkDropChain = "CORV-MARK-DROP";
// Filter chain entered only from INPUT: drops what reaches 127.0.0.0/8
// from another interface without having been translated there. Locally
// sent packets never pass INPUT with another interface than lo, so they
// never meet it (in OUTPUT they have no input interface at all).
inline constexpr const char* kLocalnetGuardChain = "CORV-LOCALNET-GUARD";
// The node agent's filter chain, entered from INPUT and OUTPUT, holding its
// marked-packet drop rule; earlier versions of the proxy put the guard
// there, and RemoveLegacyLocalnetGuard takes it out.
inline constexpr const char* kAgentFirewallChain = "CORV-FIREWALL";

// First 16 characters of base32(SHA-256(parts joined)).
std::string HashParts(std::initializer_list<std::string_view> parts);
std::string ServicePortChainName(std::string_view service_port, std::string_view protocol);
std::string ServiceFirewallChainName(std::string_view service_port, std::string_view protocol);
std::string ServiceLBChainName(std::string_view service_port, std::string_view protocol);
std::string ServicePortEndpointChainName(std::string_view service_port, std::string_view protocol,
                                         std::string_view endpoint);

// Appends the words joined by single blanks and a line feed; no words, no line.
void WriteLine(std::string* buf, const std::vector<std::string>& words);

// "%0.5f" of 1/n.
std::string ComputeProbability(int n);

// The growing list of probability texts; entry 0 is "<bad value>".
class Probabilities {
 public:
  const std::string& Get(int n);
  size_t size() const { return texts_.size(); }

 private:
  std::vector<std::string> texts_;
};

// A host port held open while rules for it exist.
struct LocalPort {
  std::string desc;
  std::string ip;  // empty: all addresses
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

// Listens (tcp) or binds (udp) on the port; never accepts.
base::Result<std::shared_ptr<Closeable>> OpenLocalPort(const LocalPort& lp);

class ListenPortOpener final : public PortOpener {
 public:
  base::Result<std::shared_ptr<Closeable>> OpenLocalPort(const LocalPort& lp) override {
    return iptables::OpenLocalPort(lp);
  }
};

using PortsMap = std::map<LocalPort, std::shared_ptr<Closeable>>;

// Closes the ports of `replacement` that `previous` did not hold.
void RevertPorts(const PortsMap& replacement, const PortsMap& previous);

// Whether the address is one of this host's (in the calling thread's
// network namespace).
base::Result<bool> IsLocalIP(std::string_view ip);

}  // namespace unicorv::pkg::proxy::iptables
