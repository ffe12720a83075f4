/*
 * Turns volume operations into rbd command lines and mounts. AttachDisk finds or maps an image's
 * device and mounts it at the node-wide directory, DetachDisk takes that down again, and
 * CreateImage and DeleteImage handle the images themselves. Commands that need a monitor start at
 * a random one; all but the watcher check go on to the next when one fails. The lock on a writable
 * image is taken before the map and released after the unmap. What the release needs is written to
 * rbd.json in the mount directory before the mount covers it, and read back once the unmount has
 * uncovered it.
 */
#include "pkg/volume/rbd/rbd_util.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings/quote.h"
#include "pkg/util/mount/safe_format_and_mount.h"
#include "pkg/volume/util/blockdev/blockdev.h"
#include "pkg/volume/util/disk_mount.h"

namespace unicorv::pkg::volume::rbd {

namespace fs = std::filesystem;
using util::blockdev::HostPath;
using util::blockdev::KeyFile;

// Pool "rbd" and image "img1" give <plugin_dir>/rbd/rbd-image-img1. Mounts and records outlive the
// agent, so with another layout it would no longer find those from an earlier run. The path is
// tidied as text only; the disk is not consulted.
std::string MakePDNameInternal(const std::string& plugin_dir, const std::string& pool, const std::string& image) {
  return (fs::path(plugin_dir) / "rbd" / (pool + "-image-" + image)).lexically_normal().string();
}

std::string MakeGlobalPDName(const NodeContext& ctx, const RBDVolume& v) {
  return MakePDNameInternal(ctx.plugin_dir, v.Pool, v.Image);
}

namespace {

// A file that cannot be opened reads as empty, so a device entry that vanishes during the search
// simply fails to match.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The output holds what the tool wrote to standard output and standard error together, so a
// message can quote the tool's own words after a failure.
struct Run {
  std::string out;
  base::Status err;
};

Run Exec(pkg::util::exec::Interface& exe, const std::string& program, std::vector<std::string> args) {
  auto r = exe.Command(program, std::move(args))->CombinedOutput();
  return {r.bytes, r.err.status};
}

// The user's credentials: a key file when there is a key, else the keyring.
struct Creds {
  // The arguments carry only the path of this file. Keep the whole Creds alive until the last
  // command that uses them has ended.
  std::unique_ptr<KeyFile> file;
  std::vector<std::string> args;
};

base::Result<Creds> UserCreds(const RBDVolume& b) {
  Creds c;
  if (b.Secret.empty()) {
    c.args = {"-k", b.Keyring};
    return c;
  }
  auto f = KeyFile::Write(b.Secret);
  if (!f.ok()) return f.status();
  c.args = {"--keyfile=" + (*f)->path()};
  c.file = std::move(*f);
  return c;
}

// The admin key always goes as a key file, empty or not.
base::Result<Creds> AdminCreds(const std::string& key) {
  auto f = KeyFile::Write(key);
  if (!f.ok()) return f.status();
  Creds c;
  c.args = {"--keyfile=" + (*f)->path()};
  c.file = std::move(*f);
  return c;
}

std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The fixed part marks a lock as one taken by a node. The orphan pattern in RbdLock repeats it, so
// the two must change together.
std::string LockId(const std::string& host_name) { return "corvlet_lock_magic_" + host_name; }

}  // namespace

// Each value in sysfs ends in a newline, and comparing with the newlines makes the match exact:
// pool "rbd" and image "img4" want "rbd\nimg4\n", which an image "img4.old" does not give. The
// result is empty when the image is not mapped or its /dev entry has not appeared yet.
std::string GetDevFromImageAndPool(const std::string& root, const std::string& pool, const std::string& image) {
  const std::string sys = HostPath(root, "/sys/bus/rbd/devices/");
  for (const auto& n : util::blockdev::ReadDirNames(sys)) {
    if (ReadFile(sys + n + "/pool") + ReadFile(sys + n + "/name") != pool + "\n" + image + "\n") continue;
    std::string dev = HostPath(root, "/dev/rbd" + n);
    struct stat st;
    // This looks at the entry itself without following a link. A device without an entry is passed
    // over, and WaitForPath can look again later.
    if (::lstat(dev.c_str(), &st) == 0) return dev;
  }
  return {};
}

namespace {

// Sleeps only between tries: one try looks once without any pause, while ten tries with a pause of
// one second wait about nine seconds before giving up.
std::string WaitForPath(const NodeContext& ctx, const std::string& pool, const std::string& image, int tries) {
  for (int i = 0; i < tries; ++i) {
    if (auto dev = GetDevFromImageAndPool(ctx.root, pool, image); !dev.empty()) return dev;
    if (i + 1 < tries) std::this_thread::sleep_for(ctx.device_poll);
  }
  return {};
}

}  // namespace

base::Result<std::string> ParseSecretMap(const std::map<std::string, std::string>& m) {
  if (m.empty()) return base::InvalidArgument("empty secret map");
  if (auto it = m.find("key"); it != m.end()) return it->second;
  return m.begin()->second;
}

// Takes the last line that names lock_id and returns what stands before the id, without the
// separating space: "client.4157 " in front of the id gives "client.4157". The result is empty
// when the id is missing, stands in the very first line or begins its line.
std::string FindLocker(const std::string& output, const std::string& lock_id) {
  auto at = output.rfind(lock_id);
  // Offset zero has to be ruled out before the subtraction below, which would wrap round on an
  // unsigned value.
  if (at == std::string::npos || at == 0) return {};
  auto nl = output.rfind('\n', at - 1);
  if (nl == std::string::npos || nl + 1 >= at) return {};
  return output.substr(nl + 1, at - 1 - (nl + 1));
}

// Gives each monitor once, in list order from a random start, so that not every command goes to
// the first one. With three monitors and start 2 the order is 2, 0, 1. The generator is shared
// between threads, hence the mutex around the draw.
std::vector<std::string> Rotation(const std::vector<std::string>& mon) {
  if (mon.empty()) return {};
  static base::Mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  size_t start;
  {
    base::MutexLock l(mu);
    start = gen() % mon.size();
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < mon.size(); ++i) out.push_back(mon[(start + i) % mon.size()]);
  return out;
}

// Writes the members that LoadRBD reads back; a new one has to be added to both. Admin credentials
// and the file system type are not recorded.
base::Status PersistRBD(const RBDVolume& b, const std::string& dir) {
  std::string file = dir + "/rbd.json";
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  auto str = [&](const char* k, const std::string& v) {
    w.Key(k);
    w.String(v.c_str(), v.size());
  };
  w.StartObject();
  str("Pool", b.Pool);
  str("Image", b.Image);
  w.Key("ReadOnly");
  w.Bool(b.ReadOnly);
  w.Key("Mon");
  w.StartArray();
  for (const auto& m : b.Mon) w.String(m.c_str(), m.size());
  w.EndArray();
  str("Id", b.Id);
  str("Keyring", b.Keyring);
  // The key is read again from its secret at detach; never kept here.
  str("SecretNamespace", b.SecretNamespace);
  str("SecretName", b.SecretName);
  w.EndObject();
  std::string text = std::string(sb.GetString(), sb.GetSize()) + "\n";
  // The mode applies when the file is created; a record that already exists is emptied and keeps
  // the mode it has. A symbolic link in the file's place makes the open fail.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Internal(fmt::format("rbd: create err {}/{}", file, std::strerror(errno)));
  // Fewer bytes than asked for count as a failure, since part of a record would not parse at
  // detach.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) return base::Internal(fmt::format("rbd: encode err: {}.", std::strerror(errno)));
  return base::OkStatus();
}

// Changes *b only after the whole record has been accepted. A member that is missing or null keeps
// the value *b came in with, and unknown names are ignored. When a name occurs twice, the later
// value stands.
base::Status LoadRBD(RBDVolume* b, const std::string& dir) {
  std::string file = dir + "/rbd.json";
  std::ifstream in(file);
  if (!in) return base::NotFound(fmt::format("rbd: open err {}/{}", file, std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  rapidjson::Document doc;
  doc.Parse(ss.str().c_str());
  auto bad = [](const std::string& why) { return base::InvalidArgument(fmt::format("rbd: decode err: {}.", why)); };
  if (doc.HasParseError()) {
    return bad(fmt::format("{} at offset {}", rapidjson::GetParseError_En(doc.GetParseError()), doc.GetErrorOffset()));
  }
  if (!doc.IsObject()) return bad("the record is not a JSON object");
  // A member of another type fails the whole record: the unlock at detach
  // then keeps the lock rather than act on half of it.
  RBDVolume read = *b;
  // By count: the iterators' comparison is ambiguous under C++20.
  auto it = doc.MemberBegin();
  for (rapidjson::SizeType n = 0; n < doc.MemberCount(); ++n, ++it) {
    const auto& m = *it;
    const std::string key(m.name.GetString(), m.name.GetStringLength());
    if (m.value.IsNull()) continue;
    std::string* text = key == "Pool"              ? &read.Pool
                        : key == "Image"           ? &read.Image
                        : key == "Id"              ? &read.Id
                        : key == "Keyring"         ? &read.Keyring
                        : key == "SecretNamespace" ? &read.SecretNamespace
                        : key == "SecretName"      ? &read.SecretName
                                                   : nullptr;
    if (text) {
      if (!m.value.IsString()) return bad(fmt::format("\"{}\" is not a text", key));
      text->assign(m.value.GetString(), m.value.GetStringLength());
    } else if (key == "ReadOnly") {
      if (!m.value.IsBool()) return bad("\"ReadOnly\" is not a boolean");
      read.ReadOnly = m.value.GetBool();
    } else if (key == "Mon") {
      if (!m.value.IsArray()) return bad("\"Mon\" is not a list of texts");
      std::vector<std::string> mon;
      for (const auto& e : m.value.GetArray()) {
        if (!e.IsString()) return bad("\"Mon\" is not a list of texts");
        mon.emplace_back(e.GetString(), e.GetStringLength());
      }
      read.Mon = std::move(mon);
    }
  }
  *b = std::move(read);
  return base::OkStatus();
}

// Answers whether the image must be treated as used. False needs a status command that succeeded
// and printed no "watcher="; having no monitor or no key file gives true, like a failed command.
// Callers delete images and remove other nodes' locks on a false, so new error paths must return
// true as well. Only one monitor is asked.
bool RbdStatus(pkg::util::exec::Interface& exe, const RBDVolume& b) {
  auto mons = Rotation(b.Mon);
  if (mons.empty()) return true;
  const std::string& mon = mons[0];
  UNICORV_V(4)("rbd: status {} using mon {}, pool {} id {}", b.Image, mon, b.Pool, b.adminId);
  auto creds = AdminCreds(b.adminSecret);
  if (!creds.ok()) {
    base::LogWarning("failed to execute rbd status on mon {}", mon);
    return true;
  }
  auto r = Exec(exe, "rbd", Cat({"status", b.Image, "--pool", b.Pool, "-m", mon, "--id", b.adminId}, creds->args));
  // A check that could not run proves nothing: the image counts as used.
  if (!r.err.ok()) {
    base::LogWarning("failed to execute rbd status on mon {}", mon);
    return true;
  }
  if (r.out.find("watcher=") != std::string::npos) {
    UNICORV_V(4)("rbd: watchers on {}: {}", b.Image, r.out);
    return true;
  }
  base::LogWarning("rbd: no watchers on {}", b.Image);
  return false;
}

// Takes this node's lock, or releases it when lock is false. A monitor where the list, the add or
// the remove fails is passed over, and the last error is returned if none succeeds. The volume
// comes by value because the user's id and key are filled in below as admin credentials for the
// watcher check.
base::Status RbdLock(pkg::util::exec::Interface& exe, RBDVolume b, const std::string& host_name, bool lock) {
  auto creds = UserCreds(b);
  if (!creds.ok()) return creds.status();
  if (b.adminId.empty()) b.adminId = b.Id;
  if (b.adminSecret.empty()) b.adminSecret = b.Secret;
  const std::string lock_id = LockId(host_name);
  // This is the result when the monitor list is empty and the loop never runs.
  base::Status last = base::Unavailable("rbd: no monitor to lock with");
  for (const auto& mon : Rotation(b.Mon)) {
    auto tail = Cat({"--pool", b.Pool, "--id", b.Id, "-m", mon}, creds->args);
    auto list = Exec(exe, "rbd", Cat({"lock", "list", b.Image}, tail));
    base::LogInfo("lock list output {}", base::strings::Quote(list.out));
    if (!list.err.ok()) {
      last = list.err;
      continue;
    }
    Run cmd;
    if (lock) {
      // The lock may be left from an earlier attach or from a detach that could not release it. It
      // already names this node, so nothing is added.
      if (list.out.find(lock_id) != std::string::npos) {
        UNICORV_V(1)("rbd: lock already held for {}", lock_id);
        return base::OkStatus();
      }
      if (!RbdStatus(exe, b)) {
        static const std::regex orphan("client.* corvlet_lock_magic_.*");
        for (std::sregex_iterator it(list.out.begin(), list.out.end(), orphan), end; it != end; ++it) {
          std::vector<std::string> parts;
          std::string m = it->str();
          for (size_t from = 0;;) {
            auto sp = m.find(' ', from);
            parts.push_back(m.substr(from, sp == std::string::npos ? std::string::npos : sp - from));
            if (sp == std::string::npos) break;
            from = sp + 1;
          }
          // A full entry has an address after the id. A line with fewer parts is left alone.
          if (parts.size() <= 2) continue;
          // The outcome is only logged. Whether the image is free is decided by the add that
          // follows.
          auto rm = Exec(exe, "rbd", Cat({"lock", "remove", b.Image, parts[1], parts[0]}, tail));
          base::LogInfo("remove orphaned locker {} from client {}: err {}, output: {}", parts[1], parts[0],
                        rm.err.ok() ? "<nil>" : std::string(rm.err.message()), rm.out);
        }
      }
      cmd = Exec(exe, "rbd", Cat({"lock", "add", b.Image, lock_id}, tail));
    } else {
      // A lock is removed by its id and its locker together, and the locker is known only from the
      // list output.
      cmd = Exec(exe, "rbd", Cat({"lock", "remove", b.Image, lock_id, FindLocker(list.out, lock_id)}, tail));
    }
    if (cmd.err.ok()) return base::OkStatus();
    last = cmd.err;
  }
  return last;
}

namespace {

// This node's lock on a writable image; a read-only one takes none.
base::Status Fencing(const NodeContext& ctx, const RBDVolume& b) {
  if (b.ReadOnly) return base::OkStatus();
  return RbdLock(*ctx.exe, b, ctx.host_name, true);
}

// Releases the lock of the record's image. The user's key is read again
// from the secret the record names; a key gone keeps the lock.
base::Status Defencing(const NodeContext& ctx, RBDVolume c) {
  if (c.ReadOnly) return base::OkStatus();
  if (!c.SecretName.empty()) {
    // A context without a secret lookup is handled like a failed lookup, so the lock stays. A
    // record that names no secret skips this and uses its keyring.
    auto secret = ctx.secrets ? ctx.secrets(c.SecretNamespace, c.SecretName)
                              : base::Result<v1::Secret>(base::FailedPrecondition("no secrets"));
    std::map<std::string, std::string> m;
    if (secret.ok()) {
      for (const auto& [k, v] : secret->Data) m[k] = v.data;
    }
    auto key = ParseSecretMap(m);
    if (!secret.ok() || !key.ok()) {
      base::LogWarning("rbd: the key of {} is gone: its lock stays", c.Image);
      return secret.ok() ? key.status() : secret.status();
    }
    c.Secret = *key;
  }
  return RbdLock(*ctx.exe, c, ctx.host_name, false);
}

}  // namespace

// Leaves the image mounted at its node-wide directory, and returns at once if something is mounted
// there already. A call after a failed one picks up what is in place: a lock held by this node is
// accepted, and a device already mapped is found by the first search.
base::Status AttachDisk(const NodeContext& ctx, const RBDVolume& b) {
  const std::string global = MakeGlobalPDName(ctx, b);
  auto not_mnt = ctx.mounter->IsLikelyNotMountPoint(global);
  // A missing directory is the normal case on first use, so that error alone lets the attach go
  // on.
  if (!not_mnt.ok() && not_mnt.status().code() != base::Code::kNotFound) {
    return base::Internal(fmt::format("rbd: {} failed to check mountpoint", global));
  }
  if (not_mnt.ok() && !*not_mnt) return base::OkStatus();
  if (!volume::util::MakeDir0750(global).ok()) return base::Internal(fmt::format("rbd: failed to mkdir {}, error", global));
  // One look without waiting. A device still mapped, for example after a restart of the agent, is
  // mounted as it is, without the lock, record and map steps.
  std::string device = WaitForPath(ctx, b.Pool, b.Image, 1);
  if (device.empty()) {
    // A failure to load the module is only logged, since rbd support may be built into the kernel.
    // The map below shows whether it works.
    if (auto r = Exec(*ctx.exe, "modprobe", {"rbd"}); !r.err.ok()) {
      base::LogWarning("rbd: failed to load rbd kernel module:{}", r.err.message());
    }
    if (auto st = Fencing(ctx, b); !st.ok()) {
      return base::FailedPrecondition(fmt::format("rbd: image {} is locked by other nodes", b.Image));
    }
    (void)PersistRBD(b, global);
    auto creds = UserCreds(b);
    if (!creds.ok()) return creds.status();
    Run last{"", base::Unavailable("rbd: no monitor to map with")};
    bool mapped = false;
    for (const auto& mon : Rotation(b.Mon)) {
      UNICORV_V(1)("rbd: map mon {}", mon);
      std::vector<std::string> args{"map", b.Image, "--pool", b.Pool, "--id", b.Id, "-m", mon};
      // A read-only volume is mapped read-only: no write can reach the image.
      if (b.ReadOnly) args.push_back("--read-only");
      last = Exec(*ctx.exe, "rbd", Cat(args, creds->args));
      if (last.err.ok()) {
        mapped = true;
        break;
      }
      UNICORV_V(1)("rbd: map error {} {}", last.err.message(), last.out);
    }
    if (!mapped) return base::Unavailable(fmt::format("rbd: map failed {} {}", last.err.message(), last.out));
    // A successful map does not mean that the /dev entry is there yet, so the search is repeated
    // up to ten times.
    device = WaitForPath(ctx, b.Pool, b.Image, 10);
    if (device.empty()) return base::DeadlineExceeded("Could not map image: Timeout after 10s");
  }
  pkg::util::mount::SafeFormatAndMount safe(ctx.mounter, ctx.exe);
  std::vector<std::string> options;
  if (b.ReadOnly) options.push_back("ro");
  if (auto st = safe.FormatAndMount(device, global, b.fsType, options); !st.ok()) {
    return base::Status(st.code(), fmt::format("rbd: failed to mount rbd volume {} [{}] to {}, error {}", device,
                                               b.fsType, global, st.message()));
  }
  return base::OkStatus();
}

// The device has to be looked up first, because the unmount takes away the entry that names it.
// The unmap can only follow the unmount, as a mounted device is busy.
base::Status DetachDisk(const NodeContext& ctx, const std::string& mnt) {
  auto dev = mount::GetDeviceNameFromMount(*ctx.mounter, mnt);
  if (!dev.ok()) {
    return base::Status(dev.status().code(), fmt::format("rbd detach disk: failed to get device from mnt: {}\nError: {}",
                                                         mnt, dev.status().message()));
  }
  if (auto st = ctx.mounter->Unmount(mnt); !st.ok()) {
    return base::Status(st.code(), fmt::format("rbd detach disk: failed to umount: {}\nError: {}", mnt, st.message()));
  }
  // The references were counted while mnt was still mounted, so more than one means that the
  // device is in use at another mount and must stay mapped.
  if (dev->refs > 1) return base::OkStatus();
  // Returning here keeps the lock for as long as the image is still mapped.
  if (auto r = Exec(*ctx.exe, "rbd", {"unmap", dev->device}); !r.err.ok()) {
    return base::Internal(fmt::format("rbd: failed to unmap device {}:Error: {}", dev->device, r.err.message()));
  }
  // Without a readable record the lock stays.
  if (RBDVolume c; LoadRBD(&c, mnt).ok()) (void)Defencing(ctx, std::move(c));
  // A lock that could not be released does not fail the detach: the device is gone, and this node
  // accepts its own lock at the next attach.
  base::LogInfo("rbd: successfully unmap device {}", dev->device);
  return base::OkStatus();
}

// The size goes to rbd as it is, in MiB. The error tells the status and output of the last monitor
// tried; with an empty monitor list the output is empty.
base::Status CreateImage(pkg::util::exec::Interface& exe, const RBDVolume& p, int64_t size_mib) {
  auto creds = AdminCreds(p.adminSecret);
  if (!creds.ok()) return creds.status();
  Run last{"", base::Unavailable("rbd: no monitor to create with")};
  for (const auto& mon : Rotation(p.Mon)) {
    UNICORV_V(4)("rbd: create {} size {} using mon {}, pool {} id {}", p.Image, size_mib, mon, p.Pool, p.adminId);
    last = Exec(exe, "rbd",
                Cat(Cat({"create", p.Image, "--size", std::to_string(size_mib), "--pool", p.Pool, "--id", p.adminId,
                         "-m", mon},
                        creds->args),
                    {"--image-format", "1"}));
    if (last.err.ok()) return base::OkStatus();
    base::LogWarning("failed to create rbd image, output {}", last.out);
  }
  return base::Internal(fmt::format("failed to create rbd image: {}, command output: {}", last.err.message(), last.out));
}

// The image is removed only after a check that found no watcher. A check that could not run ends
// in the same in-use error, which callers can tell from other failures by its kind.
base::Status DeleteImage(pkg::util::exec::Interface& exe, const RBDVolume& d) {
  if (RbdStatus(exe, d)) {
    base::LogInfo("rbd is still being used {}", d.Image);
    return NewDeletedVolumeInUseError(fmt::format("rbd {} is still being used", d.Image));
  }
  auto creds = AdminCreds(d.adminSecret);
  if (!creds.ok()) return creds.status();
  base::Status last = base::Unavailable("rbd: no monitor to delete with");
  for (const auto& mon : Rotation(d.Mon)) {
    UNICORV_V(4)("rbd: rm {} using mon {}, pool {} id {}", d.Image, mon, d.Pool, d.adminId);
    auto r = Exec(exe, "rbd", Cat({"rm", d.Image, "--pool", d.Pool, "--id", d.adminId, "-m", mon}, creds->args));
    if (r.err.ok()) return base::OkStatus();
    base::LogError("failed to delete rbd image: {}, command output: {}", r.err.message(), r.out);
    last = r.err;
  }
  return last;
}

}  // namespace unicorv::pkg::volume::rbd
