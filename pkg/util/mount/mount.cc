/*
 * Reads and interprets the kernel mount table and builds the argument lists for mount commands.
 * Table text goes through ParseProcMounts, which returns entries with a hash, and ListMountTable
 * rereads until two hashes in a row agree. The queries on mount points and devices take any
 * mounter, fetch its List() once per lookup and compare paths and device names as text. Separate
 * helpers hide credentials in options and ask the kernel whether a device is in use.
 */
#include "pkg/util/mount/mount.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"

namespace unicorv::pkg::util::mount {

namespace {

// A missing file becomes NotFound, so that callers can tell absence from other failures, which are
// all Internal.
base::Status Errno(const std::string& what, int err) {
  if (err == ENOENT) return base::NotFound(fmt::format("{}: {}", what, std::strerror(err)));
  return base::Internal(fmt::format("{}: {}", what, std::strerror(err)));
}

// Option keys whose values are credentials: shown as "<redacted>".
bool IsCredentialKey(std::string key) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  // Matches anywhere in the key, so "password" and "secretfile" are caught, and so is an unrelated
  // key such as "monkey": the test leans towards hiding too much.
  for (const char* k : {"pass", "secret", "token", "key", "cred"}) {
    if (key.find(k) != std::string::npos) return true;
  }
  return false;
}

base::Result<std::string> ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errno(fmt::format("open {}", path), errno);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Internal(fmt::format("read {}", path));
  return ss.str();
}

}  // namespace

std::pair<bool, std::vector<std::string>> IsBind(const std::vector<std::string>& options) {
  bool bind = false;
  // "bind" stays in the remount: without it the kernel remounts the whole
  // underlying file system (read-only, say), not this one mount point.
  std::vector<std::string> remount{"remount", "bind"};
  // "bind" and "remount" are not copied, as the list already starts with them. {"bind", "ro"}
  // gives true and {"remount", "bind", "ro"}. Without "bind" the list is built the same way but
  // the flag is false, so callers must check the flag before using it.
  for (const auto& o : options) {
    if (o == "bind") {
      bind = true;
    } else if (o != "remount") {
      remount.push_back(o);
    }
  }
  return {bind, remount};
}

std::vector<std::string> MakeMountArgs(const std::string& source, const std::string& target,
                                       const std::string& fstype, const std::vector<std::string>& options) {
  std::vector<std::string> args;
  if (!fstype.empty()) {
    args.push_back("-t");
    args.push_back(fstype);
  }
  if (!options.empty()) {
    args.push_back("-o");
    args.push_back(fmt::format("{}", fmt::join(options, ",")));
  }
  args.push_back("--");
  // An empty source is left out rather than passed as an empty argument, which mount would take as
  // a real operand. With type "ext4" and options "ro", "noatime" the result is: -t ext4 -o
  // ro,noatime -- source target.
  if (!source.empty()) args.push_back(source);
  args.push_back(target);
  return args;
}

std::vector<std::string> RedactOptions(const std::vector<std::string>& options) {
  std::vector<std::string> out;
  out.reserve(options.size());
  for (const auto& o : options) {
    // The first "=" ends the key, so "password=a=b" becomes "password=<redacted>" with nothing of
    // the value left. An option without "=" has no value to hide and is kept whole.
    auto eq = o.find('=');
    if (eq != std::string::npos && IsCredentialKey(o.substr(0, eq))) {
      out.push_back(o.substr(0, eq + 1) + "<redacted>");
    } else {
      out.push_back(o);
    }
  }
  return out;
}

std::vector<std::string> RedactedMountArgs(const std::string& source, const std::string& target,
                                           const std::string& fstype, const std::vector<std::string>& options) {
  return MakeMountArgs(source, target, fstype, RedactOptions(options));
}

// One malformed line fails the whole table; no partial list is returned. Empty text is valid and
// gives no entries.
base::Result<std::pair<uint32_t, std::vector<MountPoint>>> ParseProcMounts(std::string_view content) {
  uint32_t hash = 2166136261u;
  std::vector<MountPoint> out;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) break;  // a last piece without newline is dropped
    std::string_view line = content.substr(pos, nl - pos + 1);
    pos = nl + 1;
    // The newline is hashed too, and each complete line counts, so a change anywhere in the table
    // shows in the hash.
    for (unsigned char c : line) {
      hash ^= c;
      hash *= 16777619u;
    }
    std::vector<std::string> fields;
    std::istringstream ss{std::string(line)};
    // Splitting on white space is enough because the table writes blanks inside a field as "\040".
    for (std::string f; ss >> f;) fields.push_back(f);
    if (fields.size() != kExpectedNumFieldsPerLine) {
      return base::InvalidArgument(fmt::format("wrong number of fields (expected {}, got {}): {}",
                                               kExpectedNumFieldsPerLine, fields.size(), line));
    }
    MountPoint mp;
    mp.Device = fields[0];
    mp.Path = fields[1];
    mp.Type = fields[2];
    // For "rw,relatime" the first pass finds the comma at 2 and stores "rw"; the second starts at
    // 3, finds none, stores the rest and stops. In that last pass c - s is a huge count, which
    // substr cuts to the end of the string.
    for (size_t s = 0;;) {
      size_t c = fields[3].find(',', s);
      mp.Opts.push_back(fields[3].substr(s, c - s));
      if (c == std::string::npos) break;
      s = c + 1;
    }
    for (auto [dst, src] : {std::pair{&mp.Freq, &fields[4]}, std::pair{&mp.Pass, &fields[5]}}) {
      auto n = base::strings::ParseDecimalInt(*src);
      // The range is checked before the cast, which would otherwise silently change a value too
      // big for int.
      if (!n || *n < INT_MIN || *n > INT_MAX) {
        return base::InvalidArgument(fmt::format("invalid integer field {} in mount table line", base::strings::Quote(*src)));
      }
      *dst = static_cast<int>(*n);
    }
    out.push_back(std::move(mp));
  }
  return std::pair{hash, std::move(out)};
}

base::Result<std::vector<MountPoint>> ListProcMounts(const std::string& path) {
  return ListMountTable(path, [&path] { return ReadFileText(path); });
}

// The table can change while it is being read, so one read may mix old and new state. Two equal
// reads in a row are taken as a consistent snapshot. A failed read or parse ends the attempt at
// once, without a retry.
base::Result<std::vector<MountPoint>> ListMountTable(const std::string& name,
                                                     const std::function<base::Result<std::string>()>& read) {
  auto first = read();
  if (!first.ok()) return first.status();
  auto parsed = ParseProcMounts(*first);
  if (!parsed.ok()) return parsed.status();
  uint32_t prev = parsed->first;
  for (int i = 0; i < kMaxListTries; ++i) {
    auto text = read();
    if (!text.ok()) return text.status();
    auto next = ParseProcMounts(*text);
    if (!next.ok()) return next.status();
    if (next->first == prev) return std::move(next->second);
    // Each read is compared with the one just before it, not with the first. Reads A, B, B succeed
    // on the third; A, B, C, D use up all three retries and give Unavailable.
    prev = next->first;
  }
  return base::Unavailable(
      fmt::format("failed to get a consistent snapshot of {} after {} tries", name, kMaxListTries));
}

namespace {

// The path as the mount table names it: absolute, "." and ".." resolved
// lexically, no trailing slash ("/a/b/" and "/a/b/." are "/a/b").
std::string CleanAbsolute(const std::string& path) {
  std::error_code ec;
  std::string abs = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) return path;
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  return abs;
}

}  // namespace

bool MountPointMatches(const MountPoint& mp, const std::string& dir) {
  const std::string clean = CleanAbsolute(dir);
  // The kernel appends " (deleted)" to a mount point whose directory was removed, with the blank
  // escaped, so such a mount still matches its old path.
  return mp.Path == clean || mp.Path == clean + "\\040(deleted)";
}

base::Result<bool> IsNotMountPoint(Interface& mounter, const std::string& file) {
  auto likely = mounter.IsLikelyNotMountPoint(file);
  // "Not likely" being false is a definite answer: it is a mount point. True may be a missed bind
  // mount, so only then is the table searched. Errors, NotFound included, go back unchanged.
  if (!likely.ok() || !*likely) return likely;
  auto mps = mounter.List();
  if (!mps.ok()) return mps.status();
  for (const auto& mp : *mps) {
    if (mounter.IsMountPointMatch(mp, file)) return false;
  }
  return true;
}

namespace {

// The last element of a path, trailing slashes ignored: "/a/b/" is "b".
std::string LastElement(std::string_view path) {
  // An empty path gives "." and a path of slashes alone gives "/", so the result is never empty.
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Links are resolved because the table lists real paths; a path through a link would match no
// entry.
std::string ResolvedTarget(const std::string& mount_path) {
  std::error_code ec;
  auto p = std::filesystem::canonical(mount_path, ec);
  // A path that cannot be resolved (gone, or a stale mount) is still matched
  // against the mount table however it was written.
  return ec ? CleanAbsolute(mount_path) : p.string();
}

}  // namespace

base::Result<std::vector<std::string>> GetMountRefs(Interface& mounter, const std::string& mount_path) {
  auto mps = mounter.List();
  if (!mps.ok()) return mps.status();
  const std::string target = ResolvedTarget(mount_path);
  // Points into *mps, which must stay unchanged while it is used.
  const MountPoint* at = nullptr;
  for (const auto& mp : *mps) {
    if (mp.Path == target) {
      at = &mp;
      break;
    }
  }
  std::vector<std::string> refs;
  if (!at) {
    base::LogWarning("could not determine device for path: {}", base::strings::Quote(mount_path));
    return refs;
  }
  for (const auto& mp : *mps) {
    // With one device at /a and /b, asking for /a returns only /b.
    if (mp.Device == at->Device && mp.Path != target) refs.push_back(mp.Path);
  }
  return refs;
}

base::Result<DeviceAndRefs> GetDeviceNameFromMount(Interface& mounter, const std::string& mount_path) {
  auto mps = mounter.List();
  if (!mps.ok()) return mps.status();
  const std::string target = ResolvedTarget(mount_path);
  DeviceAndRefs out;
  for (const auto& mp : *mps) {
    if (mp.Path == target) {
      out.device = mp.Device;
      break;
    }
  }
  // Nothing mounted there is not an error: the device is empty and refs is 0.
  if (out.device.empty()) return out;
  for (const auto& mp : *mps) {
    // The mount at mount_path is counted as well, so a device at /a and /b gives 2, where
    // GetMountRefs lists one path.
    if (mp.Device == out.device) ++out.refs;
  }
  return out;
}

base::Result<std::string> GetDeviceNameFromMountInPluginDir(Interface& mounter, const std::string& mount_path,
                                                            const std::string& plugin_dir) {
  auto refs = GetMountRefs(mounter, mount_path);
  if (!refs.ok()) {
    UNICORV_V(4)("GetMountRefs failed for mount path {}: {}", base::strings::Quote(mount_path), refs.status().message());
    return refs.status();
  }
  if (refs->empty()) {
    UNICORV_V(4)("Directory {} is not mounted", mount_path);
    return base::NotFound(fmt::format("directory {} is not mounted", mount_path));
  }
  const std::string base_dir = (std::filesystem::path(plugin_dir) / "mounts").lexically_normal().string();
  // The first match wins. With plugin_dir "/p", the ref "/p/mounts/a/b" gives "a/b". The length
  // test comes first: it keeps the index in range and demands at least one character after the
  // slash.
  for (const auto& ref : *refs) {
    // Only under the directory: "mounts-old/x" is not in "mounts".
    if (ref.size() > base_dir.size() + 1 && ref.starts_with(base_dir) && ref[base_dir.size()] == '/') {
      return std::filesystem::path(ref).lexically_relative(base_dir).string();
    }
  }
  return LastElement(mount_path);
}

base::Result<bool> PathIsDeviceOf(const std::string& pathname) {
  // stat follows links, so a link to a device counts as the device. A missing path is false rather
  // than an error.
  struct stat st {};
  if (stat(pathname.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Errno(fmt::format("stat {}", pathname), errno);
  }
  return S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
}

base::Result<bool> ExclusiveOpenFailsOnDevice(const std::string& pathname) {
  auto is_dev = PathIsDeviceOf(pathname);
  if (!is_dev.ok()) {
    return base::Internal(fmt::format("PathIsDevice failed for path {}: {}", base::strings::Quote(pathname), is_dev.status().message()));
  }
  if (!*is_dev) {
    base::LogError("Path {} is not refering to a device.", base::strings::Quote(pathname));
    return false;
  }
  // On Linux, O_EXCL without O_CREAT makes opening a block device fail with EBUSY while the system
  // uses it, for example when mounted. A successful open is closed at once, so the answer holds
  // only for that moment.
  int fd = open(pathname.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC, 0);
  if (fd >= 0) {
    close(fd);
    return false;
  }
  if (errno == EBUSY) return true;
  return Errno(fmt::format("open {}", pathname), errno);
}

}  // namespace unicorv::pkg::util::mount
