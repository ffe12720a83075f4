/*
 * Attaches an iSCSI unit to a node by driving the iscsiadm tool and mounting the resulting device,
 * and undoes both on detach. AttachDisk tries each portal in turn, collects the device paths that
 * appear, prefers a multipath device over them and mounts it on a directory named after interface,
 * portal, target and unit. That directory also holds a small JSON record, written before the mount
 * covers it. DetachDisk unmounts first, reads the uncovered record, or failing that parses the
 * directory name, and logs out once no other mount needs the session. The mount path format is
 * therefore shared state between the functions that build it and those that parse it.
 */
#include "pkg/volume/iscsi/iscsi_util.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <glob.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "pkg/util/mount/safe_format_and_mount.h"
#include "pkg/volume/util/blockdev/blockdev.h"
#include "pkg/volume/util/disk_mount.h"

namespace unicorv::pkg::volume::iscsi {

namespace fs = std::filesystem;

// A colon anywhere counts as a port being present: "host" becomes "host:3260", while "host:3261"
// is returned unchanged.
std::string PortalMounter(const std::string& portal) {
  return portal.find(':') != std::string::npos ? portal : portal + ":3260";
}

// With plugin_dir "/g", interface "e", first portal "p:1", target "iqn.x" and lun "0" this gives
// "/g/iface-e/p:1-iqn.x-lun-0". The Extract functions take this layout apart again, so both sides
// must change together. Only the first portal enters the name; an empty list leaves that part
// blank. Normalising works on the text alone and does not touch the file system.
std::string MakePDNameInternal(const std::string& plugin_dir, const ISCSIDisk& disk) {
  std::string portal = disk.Portals.empty() ? std::string() : disk.Portals[0];
  return (fs::path(plugin_dir) / ("iface-" + disk.Iface) / (portal + "-" + disk.Iqn + "-lun-" + disk.lun))
      .lexically_normal()
      .string();
}

std::string MakeGlobalPDName(const NodeContext& ctx, const ISCSIDisk& disk) {
  return MakePDNameInternal(ctx.plugin_dir, disk);
}

std::string ExtractTransportname(const std::string& out) {
  // The dot does not match a newline, so the captured value ends with its own line; a last line
  // without a newline is not matched.
  static const std::regex re("iface.transport_name = (.*)\n");
  std::smatch m;
  // An empty result means that no transport was found, which AttachDisk turns into an error; the
  // literal "<empty>" is a valid answer and means tcp.
  if (!std::regex_search(out, m, re)) return {};
  std::string t = m[1].str();
  return t == "<empty>" ? "tcp" : t;
}

// Splits "/g/iface-e/p:1-iqn.x-lun-0" into device "p:1-iqn.x-lun-0" and prefix
// "/g/iface-e/p:1-iqn.x". The prefix keeps the directories, because it is compared with whole
// mount paths when units of the same target are counted.
base::Result<DeviceAndPrefix> ExtractDeviceAndPrefix(const std::string& mnt) {
  auto slash = mnt.rfind('/');
  auto lun = mnt.rfind("-lun-");
  if (slash == std::string::npos || lun == std::string::npos) {
    return base::InvalidArgument(fmt::format("iscsi detach disk: malformatted mnt path: {}", mnt));
  }
  return DeviceAndPrefix{mnt.substr(slash + 1), mnt.substr(0, lun)};
}

// The portal ends at the first dash, and the target name runs from "iqn." or "eui." to the last
// "-lun-". For "p:1-iqn.a-b-lun-0" that is portal "p:1" and, from offset 4 to 11, "iqn.a-b", so
// dashes inside the target name survive.
base::Result<PortalAndIqn> ExtractPortalAndIqn(const std::string& device) {
  auto dash = device.find('-');
  if (dash == std::string::npos) return base::InvalidArgument(fmt::format("iscsi detach disk: no portal in {}", device));
  auto start = device.find("iqn.");
  if (start == std::string::npos) start = device.find("eui.");
  auto end = device.rfind("-lun-");
  if (start == std::string::npos || end == std::string::npos || end < start) {
    return base::InvalidArgument(fmt::format("iscsi detach disk: no iqn in {}", device));
  }
  return PortalAndIqn{device.substr(0, dash), device.substr(start, end - start)};
}

// Needs text on both sides of the "iface-" directory: "/g/iface-e/p:1-iqn.x-lun-0" gives "e". A
// path without such a directory gives nullopt, and DetachDisk then leaves the interface out of its
// commands.
std::optional<std::string> ExtractIface(const std::string& mnt) {
  static const std::regex re(".+/iface-([^/]+)/.+");
  std::smatch m;
  if (!std::regex_search(mnt, m, re)) return std::nullopt;
  return m[1].str();
}

// Compacts in place and keeps first occurrences in order: the slots below `kept` are the result so
// far, and `kept` never passes `i`, so no unread entry is overwritten. {"a", "", "b", "a"} becomes
// {"a", "b"}.
std::vector<std::string> RemoveDuplicate(std::vector<std::string> list) {
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].empty()) continue;
    bool seen = false;
    for (size_t j = 0; j < kept; ++j) seen = seen || list[j] == list[i];
    if (!seen) list[kept++] = list[i];
  }
  list.resize(kept);
  return list;
}

// Saves just what DetachDisk needs to log out. The CHAP flags and secrets are not written, and
// neither is the lun. The directory must already exist.
base::Status PersistISCSI(const ISCSIDisk& disk, const std::string& dir) {
  std::string file = dir + "/iscsi.json";
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  w.Key("Portals");
  w.StartArray();
  for (const auto& p : disk.Portals) w.String(p.c_str(), p.size());
  w.EndArray();
  w.Key("Iqn");
  w.String(disk.Iqn.c_str(), disk.Iqn.size());
  w.Key("Iface");
  w.String(disk.Iface.c_str(), disk.Iface.size());
  w.EndObject();
  std::string text = std::string(sb.GetString(), sb.GetSize()) + "\n";
  // O_TRUNC replaces the record of an earlier attach, and O_NOFOLLOW makes the open fail if the
  // file name is a symbolic link.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return base::Internal(fmt::format("iscsi: create {} err {}", file, std::strerror(errno)));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) return base::Internal(fmt::format("iscsi: encode err: {}.", std::strerror(errno)));
  return base::OkStatus();
}

base::Status LoadISCSI(ISCSIDisk* disk, const std::string& dir) {
  std::string file = dir + "/iscsi.json";
  std::ifstream in(file);
  // A missing record is an ordinary outcome for DetachDisk, which then falls back to the mount
  // path.
  if (!in) return base::NotFound(fmt::format("iscsi: open {} err {}", file, std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  rapidjson::Document doc;
  doc.Parse(ss.str().c_str());
  auto bad = [](const std::string& why) { return base::InvalidArgument(fmt::format("iscsi: decode err: {}.", why)); };
  // An empty file also ends here, since an empty text is a parse error.
  if (doc.HasParseError()) {
    return bad(fmt::format("{} at offset {}", rapidjson::GetParseError_En(doc.GetParseError()), doc.GetErrorOffset()));
  }
  if (!doc.IsObject()) return bad("the record is not a JSON object");
  // A member of another type fails the whole record, so that a detach falls
  // back to the names in the mount path rather than acting on half of it.
  ISCSIDisk read = *disk;
  // Changes go to the copy, so *disk stays untouched on any error return. Null members and unknown
  // keys are skipped, leaving the caller's values, and a repeated key takes its last value.
  for (const auto& m : doc.GetObject()) {
    const std::string key(m.name.GetString(), m.name.GetStringLength());
    if (m.value.IsNull()) continue;
    if (key == "Portals") {
      if (!m.value.IsArray()) return bad("\"Portals\" is not a list of texts");
      std::vector<std::string> portals;
      for (const auto& p : m.value.GetArray()) {
        if (!p.IsString()) return bad("\"Portals\" is not a list of texts");
        portals.emplace_back(p.GetString(), p.GetStringLength());
      }
      read.Portals = std::move(portals);
    } else if (key == "Iqn" || key == "Iface") {
      if (!m.value.IsString()) return bad(fmt::format("\"{}\" is not a text", key));
      (key == "Iqn" ? read.Iqn : read.Iface) = std::string(m.value.GetString(), m.value.GetStringLength());
    }
  }
  *disk = std::move(read);
  return base::OkStatus();
}

namespace {

struct Run {
  // Filled on failure too, because the callers quote the tool's output in their error messages.
  std::string out;
  base::Status err;
};

Run Iscsiadm(pkg::util::exec::Interface& exe, std::vector<std::string> args) {
  auto r = exe.Command("iscsiadm", std::move(args))->CombinedOutput();
  return {r.bytes, r.err.status};
}

// The device path of `portal`: an exact path for tcp, a pattern otherwise.
std::string DevicePath(const NodeContext& ctx, const std::string& transport, const std::string& portal,
                       const ISCSIDisk& disk) {
  // Other transports have a PCI part in the link name that is not known beforehand, hence the "*"
  // and the glob in WaitForPathToExist.
  if (transport == "tcp") {
    return volume::util::blockdev::HostPath(
        ctx.root, fmt::format("/dev/disk/by-path/ip-{}-iscsi-{}-lun-{}", portal, disk.Iqn, disk.lun));
  }
  return volume::util::blockdev::HostPath(
      ctx.root, fmt::format("/dev/disk/by-path/pci-*-ip-{}-iscsi-{}-lun-{}", portal, disk.Iqn, disk.lun));
}

// Up to `tries` checks for the device; a pattern's first match replaces it.
bool WaitForPathToExist(std::string* path, int tries, const std::string& transport,
                        std::chrono::milliseconds poll) {
  for (int i = 0; i < tries; ++i) {
    if (transport == "tcp") {
      struct stat st;
      if (::stat(path->c_str(), &st) == 0) return true;
      // Only a path that does not exist yet is worth waiting for; any other stat error ends the
      // wait at once.
      if (errno != ENOENT) return false;
    } else {
      // The pattern in *path is replaced on success alone, so after a failed wait the caller can
      // pass the same string again. The match is copied before globfree releases it.
      glob_t g{};
      int rc = ::glob(path->c_str(), 0, nullptr, &g);
      if (rc == 0 && g.gl_pathc > 0) {
        *path = g.gl_pathv[0];
        ::globfree(&g);
        return true;
      }
      ::globfree(&g);
      if (rc != GLOB_NOMATCH) return false;
    }
    // No sleep follows the last check: one try returns without delay, and ten tries sleep at most
    // nine times.
    if (i + 1 < tries) std::this_thread::sleep_for(poll);
  }
  return false;
}

// What UpdateChap needs to set up one kind of record, so that discovery and session logins share
// the same update steps.
struct ChapRecord {
  std::vector<std::string> record;  // the record's arguments before "-o"
  std::string method;
  std::vector<std::string> keys;
  std::string what;  // "discoverydb" or "node"
  // Names the record when setting a key fails, as `what` does when setting the method fails; for
  // node records the two texts differ.
  std::string key_what;
};

// Sets the authentication method first and then one key per iscsiadm run, each starting from a
// fresh copy of the record's arguments. The first failure stops the sequence, and the updates made
// before it stay in place.
base::Status UpdateChap(const NodeContext& ctx, const ISCSIDisk& disk, const ChapRecord& r) {
  auto args = r.record;
  for (const auto& s : {"-o", "update", "-n"}) args.push_back(s);
  args.push_back(r.method);
  args.push_back("-v");
  args.push_back("CHAP");
  if (auto run = Iscsiadm(*ctx.exe, args); !run.err.ok()) {
    return base::Internal(fmt::format("iscsi: failed to update {} with CHAP, output: {}", r.what, run.out));
  }
  for (const auto& key : r.keys) {
    auto it = disk.secret.find(key);
    // Absent or empty secrets are left alone, so a volume without the "_in" credentials gets no
    // update for them.
    if (it == disk.secret.end() || it->second.empty()) continue;
    auto set = r.record;
    for (const auto& s : {"-o", "update", "-n"}) set.push_back(s);
    set.push_back(key);
    set.push_back("-v");
    set.push_back(it->second);
    // The value is iscsiadm's argument; it is never part of a message.
    if (auto run = Iscsiadm(*ctx.exe, std::move(set)); !run.err.ok()) {
      return base::Internal(fmt::format("iscsi: failed to update {} key \"{}\" with: {}", r.key_what, key, run.out));
    }
  }
  return base::OkStatus();
}

// Creating, updating, discovering and deleting all build on these arguments, which keeps the steps
// on the same record for a given portal and interface.
std::vector<std::string> DiscoveryRecord(const std::string& portal, const ISCSIDisk& disk) {
  return {"-m", "discoverydb", "-t", "sendtargets", "-p", portal, "-I", disk.Iface};
}
std::vector<std::string> NodeRecord(const std::string& portal, const ISCSIDisk& disk) {
  return {"-m", "node", "-p", portal, "-T", disk.Iqn, "-I", disk.Iface};
}

// The discovery record's CHAP settings for `portal`, when the volume asks
// for CHAP at discovery.
base::Status UpdateISCSIDiscoverydb(const NodeContext& ctx, const ISCSIDisk& disk, const std::string& portal) {
  if (!disk.chap_discovery) return base::OkStatus();
  return UpdateChap(ctx, disk,
                    {DiscoveryRecord(portal, disk),
                     "discovery.sendtargets.auth.authmethod",
                     {"discovery.sendtargets.auth.username", "discovery.sendtargets.auth.password",
                      "discovery.sendtargets.auth.username_in", "discovery.sendtargets.auth.password_in"},
                     "discoverydb",
                     "discoverydb"});
}

// The node record's CHAP settings for `portal`, when the volume asks for
// CHAP on the session.
base::Status UpdateISCSINode(const NodeContext& ctx, const ISCSIDisk& disk, const std::string& portal) {
  if (!disk.chap_session) return base::OkStatus();
  return UpdateChap(ctx, disk,
                    {NodeRecord(portal, disk),
                     "node.session.auth.authmethod",
                     {"node.session.auth.username", "node.session.auth.password", "node.session.auth.username_in",
                      "node.session.auth.password_in"},
                     "node",
                     "node session"});
}

// Takes the list by value, so a freshly built record can be extended without affecting other uses.
std::vector<std::string> With(std::vector<std::string> a, std::initializer_list<const char*> more) {
  for (const char* s : more) a.emplace_back(s);
  return a;
}

}  // namespace

// One working portal is enough for success. A portal that fails stores its reason in last_err and
// the loop moves on, so the final error shows just the latest reason, and only if no portal gave a
// path.
base::Status AttachDisk(const NodeContext& ctx, const ISCSIDisk& disk, const std::string& fs_type) {
  auto iface = Iscsiadm(*ctx.exe, {"-m", "iface", "-I", disk.Iface, "-o", "show"});
  if (!iface.err.ok()) {
    base::LogError("iscsi: could not read iface {} error: {}", disk.Iface, iface.out);
    return iface.err;
  }
  const std::string transport = ExtractTransportname(iface.out);
  std::vector<std::string> found;
  std::string last_err;
  for (const auto& portal : disk.Portals) {
    // A failed rescan is logged and otherwise ignored, for instance when no session exists yet;
    // the login steps below can still bring up the device.
    if (auto r = Iscsiadm(*ctx.exe, {"-m", "node", "-p", portal, "-T", disk.Iqn, "-R"}); !r.err.ok()) {
      base::LogError("iscsi: failed to rescan session with error: {} ({})", r.out, r.err.message());
    }
    // The transport belongs to the interface, not to the portal, so no other portal could do
    // better and the whole attach ends.
    if (transport.empty()) {
      base::LogError("iscsi: could not find transport name in iface {}", disk.Iface);
      return base::InvalidArgument(fmt::format("Could not parse iface file for {}", disk.Iface));
    }
    std::string path = DevicePath(ctx, transport, portal, disk);
    // A single check without sleeping: if the device is already there, discovery and login are
    // skipped for this portal.
    if (WaitForPathToExist(&path, 1, transport, ctx.device_poll)) {
      UNICORV_V(4)("iscsi: devicepath ({}) exists", path);
      found.push_back(path);
      continue;
    }
    (void)Iscsiadm(*ctx.exe, With(DiscoveryRecord(portal, disk), {"-o", "new"}));
    // The discovery record has to exist before it can be updated, and must hold its credentials
    // before "--discover" uses them. The result of creating it is ignored; trouble with the record
    // shows up in the later steps.
    if (auto st = UpdateISCSIDiscoverydb(ctx, disk, portal); !st.ok()) {
      last_err = fmt::format("iscsi: failed to update discoverydb to portal {} error: {}", portal, st.message());
      continue;
    }
    // Discovery is what creates the node records, so it comes before the node update and the
    // login. If it fails, the discovery record is deleted again.
    if (auto r = Iscsiadm(*ctx.exe, With(DiscoveryRecord(portal, disk), {"--discover"})); !r.err.ok()) {
      (void)Iscsiadm(*ctx.exe, With(DiscoveryRecord(portal, disk), {"-o", "delete"}));
      last_err = fmt::format("iscsi: failed to sendtargets to portal {} output: {}, err {}", portal, r.out,
                             r.err.message());
      continue;
    }
    // Session credentials must be in the node record before the login reads them.
    if (auto st = UpdateISCSINode(ctx, disk, portal); !st.ok()) {
      last_err = fmt::format("iscsi: failed to update iscsi node to portal {} error: {}", portal, st.message());
      continue;
    }
    // A failed login removes the node record for this portal, target and interface, so a later
    // attempt starts from a new one.
    if (auto r = Iscsiadm(*ctx.exe, With(NodeRecord(portal, disk), {"--login"})); !r.err.ok()) {
      (void)Iscsiadm(*ctx.exe, {"-m", "node", "-p", portal, "-I", disk.Iface, "-T", disk.Iqn, "-o", "delete"});
      last_err = fmt::format("iscsi: failed to attach disk: Error: {} ({})", r.out, r.err.message());
      continue;
    }
    // The device link can appear some time after the login returns, so this check is repeated with
    // pauses.
    if (!WaitForPathToExist(&path, 10, transport, ctx.device_poll)) {
      base::LogError("Could not attach disk: Timeout after 10s");
      last_err = "Could not attach disk: Timeout after 10s";
      continue;
    }
    found.push_back(path);
  }
  // An empty portal list also ends here, with no last error to show.
  if (found.empty()) {
    base::LogError("iscsi: failed to get any path for iscsi disk, last err seen:\n{}", last_err);
    return base::Unavailable(fmt::format("failed to get any path for iscsi disk, last err seen:\n{}", last_err));
  }
  std::string device = found[0];
  const std::string global = MakeGlobalPDName(ctx, disk);
  // Runs after the portal loop, so a repeated attach still rescans or logs in to the portals
  // before it finds the mount and stops. If the check itself fails, for example because the
  // directory is missing, the code goes on to create and mount it.
  if (auto not_mnt = ctx.mounter->IsLikelyNotMountPoint(global); not_mnt.ok() && !*not_mnt) {
    base::LogInfo("iscsi: {} already mounted", global);
    return base::OkStatus();
  }
  // The directory comes first, then the record, then the mount. Written in this order, the record
  // lies beneath the mounted file system and is visible again after DetachDisk unmounts. Its write
  // result is ignored because detach can fall back to the directory name.
  if (auto st = volume::util::MakeDir0750(global); !st.ok()) {
    base::LogError("iscsi: failed to mkdir {}, error", global);
    return st;
  }
  (void)PersistISCSI(disk, global);
  // The paths are several routes to one unit, so the first multipath device found stands for all
  // of them. Without one, the first path found is mounted.
  for (const auto& p : found) {
    if (p.empty()) continue;
    if (auto dm = volume::util::blockdev::FindMultipathDeviceForDevice(ctx.root, p); !dm.empty()) {
      device = dm;
      break;
    }
  }
  // The device mount is shared by every pod of the node and always
  // writable: a read-only pod's own bind mount is what is read-only, so a
  // read-only pod first never turns a later writable pod's view read-only.
  pkg::util::mount::SafeFormatAndMount safe(ctx.mounter, ctx.exe);
  auto st = safe.FormatAndMount(device, global, fs_type, {});
  if (!st.ok()) {
    base::LogError("iscsi: failed to mount iscsi volume {} [{}] to {}, error {}", device, fs_type, global, st.message());
  }
  return st;
}

namespace {

// Mount points of other units of the same target: `prefix` then "-lun-",
// so that a target whose name extends this one's is not counted.
base::Result<int> GetDevicePrefixRefCount(mount::Interface& mounter, const std::string& prefix) {
  auto mps = mounter.List();
  if (!mps.ok()) return mps.status();
  const std::string units = prefix + "-lun-";
  int n = 0;
  // Each comparison adds 0 or 1. For prefix "/g/iface-e/p:1-iqn.x", the path
  // "/g/iface-e/p:1-iqn.x-lun-1" counts and "/g/iface-e/p:1-iqn.xy-lun-0" does not.
  for (const auto& mp : *mps) n += mp.Path.starts_with(units);
  return n;
}

}  // namespace

base::Status DetachDisk(const NodeContext& ctx, const std::string& mnt) {
  // Has to run before the unmount, which removes the mount entry that this lookup relies on.
  auto dev = mount::GetDeviceNameFromMount(*ctx.mounter, mnt);
  if (!dev.ok()) {
    base::LogError("iscsi detach disk: failed to get device from mnt: {}\nError: {}", mnt, dev.status().message());
    return dev.status();
  }
  if (auto st = ctx.mounter->Unmount(mnt); !st.ok()) {
    base::LogError("iscsi detach disk: failed to unmount: {}\nError: {}", mnt, st.message());
    return st;
  }
  // The count dates from before the unmount, so 1 stands for this mount alone. With 2, another
  // mount still uses the device and the session must stay.
  if (dev->refs != 1) return base::OkStatus();
  auto dp = ExtractDeviceAndPrefix(mnt);
  if (!dp.ok()) return dp.status();
  // Units of one target share a session, so logging out would cut off those still mounted. The
  // list is read after the unmount and no longer includes mnt. A failed listing is handled like
  // units in use: the session is kept.
  auto count = GetDevicePrefixRefCount(*ctx.mounter, dp->prefix);
  if (!count.ok() || *count != 0) return base::OkStatus();
  ISCSIDisk rec;
  bool iface_known = false;
  // Works only after the unmount, since the record lies in the directory beneath the mount.
  if (LoadISCSI(&rec, mnt).ok()) {
    iface_known = true;
  } else {
    // The directory name holds just the first portal, so this fallback logs out of that one, while
    // the record lists them all.
    auto pi = ExtractPortalAndIqn(dp->device);
    if (!pi.ok()) return pi.status();
    rec.Portals = {pi->portal};
    rec.Iqn = pi->iqn;
    if (auto iface = ExtractIface(mnt)) {
      rec.Iface = *iface;
      iface_known = true;
    }
  }
  // Each distinct portal is logged out once, even if the record repeats it or contains empty
  // entries.
  for (const auto& portal : RemoveDuplicate(rec.Portals)) {
    base::LogInfo("iscsi: log out target {} iqn {} iface {}", portal, rec.Iqn, rec.Iface);
    std::vector<std::string> out{"-m", "node", "-p", portal, "-T", rec.Iqn, "--logout"};
    std::vector<std::string> del{"-m", "node", "-p", portal, "-T", rec.Iqn, "-o", "delete"};
    // Without a known interface, "-I" is left out and the commands select by portal and target
    // alone.
    if (iface_known) {
      for (auto* a : {&out, &del}) {
        a->push_back("-I");
        a->push_back(rec.Iface);
      }
    }
    // Logout runs before the delete, as the node record describes the session being closed.
    // Failures of either are only logged, so the remaining portals still get their turn and the
    // detach reports success once the unmount is done.
    if (auto r = Iscsiadm(*ctx.exe, out); !r.err.ok()) base::LogError("iscsi: failed to detach disk Error: {}", r.out);
    base::LogInfo("iscsi: delete node record target {} iqn {}", portal, rec.Iqn);
    if (auto r = Iscsiadm(*ctx.exe, del); !r.err.ok()) {
      base::LogError("iscsi: failed to delete node record Error: {}", r.out);
    }
  }
  return base::OkStatus();
}

}  // namespace unicorv::pkg::volume::iscsi
