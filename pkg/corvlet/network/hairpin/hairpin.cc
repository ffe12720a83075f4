/*
 * Turns on the hairpin switch of the host-side peer of a container interface. The peer's index is
 * read from ethtool statistics gathered inside the container's network namespace, then turned into
 * a name in the calling process's namespace. That name picks a directory in the device tree, where
 * the index is compared again before "1" is written to the bridge port's switch file. Nothing is
 * kept between calls, and a failure at one step ends the work before the later ones.
 */
#include "pkg/corvlet/network/hairpin/hairpin.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/unique_fd.h"

namespace unicorv::pkg::corvlet::network::hairpin {

namespace fs = std::filesystem;

namespace {

// Index and name travel together because a name alone can match a different device in another
// namespace's tree.
struct Peer {
  unsigned index = 0;
  std::string name;
};

base::Result<Peer> FindPeer(util::exec::Interface& exec, const std::string& netns_path, const std::string& iface) {
  static const std::regex kPeer(R"(peer_ifindex: (\d+))");
  UNICORV_ASSIGN_OR_RETURN(std::string nsenter, exec.LookPath("nsenter"));
  UNICORV_ASSIGN_OR_RETURN(std::string ethtool, exec.LookPath("ethtool"));
  // With -F nsenter runs ethtool in its own process instead of forking, and "--" ends nsenter's
  // own options. Combined output lets the error below carry whatever was printed to stderr.
  auto out = exec.Command(nsenter, {"--net=" + netns_path, "-F", "--", ethtool, "--statistics", iface})->CombinedOutput();
  if (!out.err.ok()) {
    return base::UnknownError(fmt::format("Unable to query interface {} of container {}: {}: {}", iface, netns_path,
                                          out.err.status.message(), out.bytes));
  }
  std::smatch m;
  if (!std::regex_search(out.bytes, m, kPeer)) {
    return base::NotFound(fmt::format("No peer_ifindex in interface statistics for {} of container {}", iface, netns_path));
  }
  // The pattern admits digits only, so what the catch handles in practice is a number too large
  // for unsigned long.
  unsigned long index = 0;
  try {
    index = std::stoul(m[1].str());
  } catch (const std::exception& e) {
    return base::InvalidArgument(fmt::format("peer_ifindex wasn't numeric: {}: {}", m[1].str(), e.what()));
  }
  char name[IF_NAMESIZE] = {};
  // The range test comes before the cast, which would otherwise wrap: 4294967297 would become 1
  // and name the wrong device. The lookup runs in this process's namespace, where the peer lives.
  if (index > UINT32_MAX || !::if_indextoname(static_cast<unsigned>(index), name)) {
    return base::ErrnoStatus(errno, fmt::format("route ip+net: no such network interface with index {}", index));
  }
  return Peer{static_cast<unsigned>(index), name};
}

// The device tree shows the interfaces of the network namespace it was
// mounted from, which need not be ours: a name there may be another
// namespace's device. Its index must be the peer's.
base::Status CheckSameDevice(const std::string& sys_net, const Peer& peer) {
  const fs::path file = fs::path(sys_net) / peer.name / "ifindex";
  std::ifstream f(file);
  std::string text;
  // Extraction stops at whitespace, so a file holding "1\n" yields "1" and compares equal to index
  // 1. An empty file fails here like a missing one.
  if (!(f >> text)) return base::NotFound(fmt::format("read {}: cannot be read", file.string()));
  if (text != std::to_string(peer.index)) {
    return base::FailedPrecondition(fmt::format(
        "{} is not the interface {} of this network namespace (index {} there, {} here): the device tree is another "
        "namespace's",
        (fs::path(sys_net) / peer.name).string(), peer.name, text, peer.index));
  }
  return base::OkStatus();
}

}  // namespace

base::Result<std::string> FindPairInterfaceOfContainerInterface(util::exec::Interface& exec,
                                                                const std::string& netns_path,
                                                                const std::string& iface) {
  UNICORV_ASSIGN_OR_RETURN(Peer peer, FindPeer(exec, netns_path, iface));
  return peer.name;
}

namespace {

// `peer`, when known, must be the device the tree names (CheckSameDevice);
// the interface's own directory is examined first.
base::Status SetUp(const std::string& sys_net, const std::string& host_iface, const Peer* peer) {
  UNICORV_V(3)("Enabling hairpin on interface {}", host_iface);
  // The name comes from the kernel, but keep it to one path element.
  if (host_iface.empty() || host_iface.find('/') != std::string::npos || host_iface == "." || host_iface == "..") {
    // Joined to the tree's root, a name such as "../vethport" would lead outside it.
    return base::InvalidArgument(fmt::format("invalid interface name {}", base::strings::Quote(host_iface)));
  }
  fs::path dir = fs::path(sys_net) / host_iface;
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (ec || !fs::exists(st)) return base::NotFound(fmt::format("stat {}: {}", dir.string(), ec ? ec.message() : "no such file or directory"));
  // This must precede any write. It follows the directory check so that a peer absent from the
  // tree gets the "stat" error, not one about its ifindex file.
  if (peer) UNICORV_RETURN_IF_ERROR(CheckSameDevice(sys_net, *peer));
  fs::path brport = dir / "brport";
  // Only a definite absence counts as success. If the check itself fails, control goes on to the
  // open, which then reports the error.
  if (!fs::exists(brport, ec) && !ec) return base::OkStatus();
  // A file made here (a test tree; sysfs has it already) is 0644 less the mask.
  const std::string file = (brport / "hairpin_mode").string();
  base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return base::ErrnoStatus(errno, fmt::format("open {}", file));
  if (::write(fd.get(), "1", 1) != 1) return base::ErrnoStatus(errno, fmt::format("write {}", file));
  return base::OkStatus();
}

}  // namespace

base::Status SetUpInterface(const std::string& sys_net, const std::string& host_iface) {
  return SetUp(sys_net, host_iface, nullptr);
}

namespace {

// Inside a namespace already named: the peer of `iface`, then its switch.
base::Status SetUpContainerInternal(util::exec::Interface& exec, const std::string& sys_net,
                                    const std::string& netns_path, const std::string& iface) {
  // The whole peer is passed on, not just its name, so that SetUp can compare the index.
  UNICORV_ASSIGN_OR_RETURN(Peer peer, FindPeer(exec, netns_path, iface));
  return SetUp(sys_net, peer.name, &peer);
}

}  // namespace

base::Status SetUpContainerPathWith(util::exec::Interface& exec, const std::string& sys_net,
                                    const std::string& netns_path, const std::string& iface) {
  if (netns_path.empty() || netns_path[0] != '/') {
    return base::InvalidArgument(fmt::format("netnsPath path '{}' was invalid", netns_path));
  }
  return SetUpContainerInternal(exec, sys_net, netns_path, iface);
}

base::Status SetUpContainerPath(const std::string& netns_path, const std::string& iface) {
  auto exec = util::exec::New();
  return SetUpContainerPathWith(*exec, kSysVirtualNet, netns_path, iface);
}

}  // namespace unicorv::pkg::corvlet::network::hairpin
