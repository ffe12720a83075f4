/*
 * Turns sandbox checkpoints into JSON files and back, and refuses those whose content does not
 * match their checksum. On the way out the handler fills in the checksum, encodes the record and
 * passes the text to its store; on the way in it decodes the store's text within size and depth
 * limits and computes the checksum again. The file store maps each key to one file in its
 * directory and keeps only the directory's path in memory, so every call works on what is on disk
 * at that moment.
 */
#include "pkg/corvlet/devedaruza/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/bounded_file.h"
#include "base/file.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/reflect/json.h"

namespace unicorv::pkg::corvlet::devedaruza {

using base::strings::Quote;

// The checksum is taken over this JSON, so renaming a field or changing what is omitted can make
// checkpoints already on disk read as corrupted.
UNICORV_RECORD(CheckpointPortMapping, UNICORV_FIELD(Protocol, "protocol,omitempty"),
               UNICORV_FIELD(ContainerPort, "container_port,omitempty"),
               UNICORV_FIELD(HostPort, "host_port,omitempty"))
UNICORV_RECORD(CheckpointData, UNICORV_FIELD(PortMappings, "port_mappings,omitempty"))
UNICORV_RECORD(PodSandboxCheckpoint, UNICORV_FIELD(Version, "version"), UNICORV_FIELD(Name, "name"),
               UNICORV_FIELD(Namespace, "namespace"), UNICORV_FIELD(Data, "data,omitempty"),
               UNICORV_FIELD(CheckSum, "checksum"))

namespace {

// The key becomes a file name, so it may hold neither a slash nor a dot. The limit of 250 leaves
// room for the temporary name: 1 + 250 + 4 = 255 bytes, the usual limit for a file name.
base::Status CheckKey(const std::string& key) {
  bool ok = !key.empty() && key.size() <= 250 &&
            std::all_of(key.begin(), key.end(), [](char c) {
              return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            });
  if (ok) return base::OkStatus();
  return base::InvalidArgument("checkpoint key " + Quote(key) + " is not valid.");
}

base::Status EnsureDir(const std::string& dir) {
  struct stat st;
  // A path that already exists is left as it is, mode included.
  if (::stat(dir.c_str(), &st) == 0) return base::OkStatus();
  // Made here, parents included: 0755; the directory itself whatever the
  // umask.
  UNICORV_RETURN_IF_ERROR(base::MakeDirs(dir, 0755));
  ::chmod(dir.c_str(), 0755);
  return base::OkStatus();
}

class FileStore final : public CheckpointStore {
 public:
  explicit FileStore(std::string dir) : dir_(std::move(dir)) {}

  base::Status Delete(const std::string& key) override {
    UNICORV_RETURN_IF_ERROR(CheckKey(key));
    std::string path = dir_ + "/" + key;
    // A missing file counts as removed, so deleting a key twice succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::ErrnoStatus(errno, "remove " + path);
    return base::OkStatus();
  }

  base::Result<std::vector<std::string>> List() override {
    std::vector<std::string> keys;
    std::error_code ec;
    // The error_code forms do not throw; an error ends the loop, and the keys gathered so far are
    // then dropped in favour of the error.
    for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      // Temporary files are no checkpoints.
      if (name.starts_with(".")) continue;
      keys.push_back(std::move(name));
    }
    if (ec) return base::ErrnoStatus(ec.value(), "open " + dir_);
    // Directory order is unspecified; sorting gives callers a stable list.
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  base::Result<std::string> Read(const std::string& key) override {
    UNICORV_RETURN_IF_ERROR(CheckKey(key));
    std::string path = dir_ + "/" + key;
    // Picks out the missing file so callers can tell "not found" from other failures, which are
    // left to the read below.
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return ErrCheckpointNotFound();
    return base::ReadRegularFile(path, kMaxCheckpointBytes);
  }

  base::Status Write(const std::string& key, std::string_view data) override {
    UNICORV_RETURN_IF_ERROR(CheckKey(key));
    UNICORV_RETURN_IF_ERROR(EnsureDir(dir_));
    // ".<key>.tmp" stays within a file name's length for every valid key
    // and is never listed.
    std::string tmp = dir_ + "/." + key + ".tmp", path = dir_ + "/" + key;
    // O_TRUNC takes over a temporary file left by an interrupted write, and O_NOFOLLOW makes the
    // open fail if a symbolic link stands under that name.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return base::ErrnoStatus(errno, "open " + tmp);
    auto fail = [&](const char* what) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::ErrnoStatus(e, std::string(what) + " " + tmp);
    };
    // The mode given to open is cut by the umask (0644 under 077 becomes 0600); fchmod sets it in
    // full.
    if (::fchmod(fd, 0644) != 0) return fail("chmod");
    // write may take only part of the data, so `off` tracks what is done; an interrupted call is
    // simply repeated.
    for (size_t off = 0; off < data.size();) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("write");
      off += static_cast<size_t>(n);
    }
    // A checkpoint that did not reach the disk is not written.
    if (::fsync(fd) != 0) return fail("fsync");
    if (::close(fd) != 0) return base::ErrnoStatus(errno, "close " + tmp);
    // Until this point an earlier checkpoint under the key is untouched; the rename replaces it in
    // one step.
    if (::rename(tmp.c_str(), path.c_str()) != 0) return base::ErrnoStatus(errno, "rename " + tmp);
    // The rename itself reaches the disk with the directory.
    int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return base::ErrnoStatus(errno, "open " + dir_);
    int rc = ::fsync(dfd), e = errno;
    ::close(dfd);
    if (rc != 0) return base::ErrnoStatus(e, "fsync " + dir_);
    return base::OkStatus();
  }

 private:
  std::string dir_;
};

}  // namespace

base::Result<std::unique_ptr<CheckpointStore>> NewFileStore(const std::string& dir) {
  // Makes the directory at once so that a failure shows up here. Write checks again, which
  // restores a directory removed in the meantime.
  UNICORV_RETURN_IF_ERROR(EnsureDir(dir));
  return std::unique_ptr<CheckpointStore>(std::make_unique<FileStore>(dir));
}

uint64_t CheckpointChecksum(const PodSandboxCheckpoint& c) {
  // Works on a copy with the field zeroed, so the result is the same whether or not the record
  // already carries a checksum.
  PodSandboxCheckpoint copy = c;
  copy.CheckSum = 0;
  std::string dump = machinery::reflect::ToJson(copy).value_or("");
  uint32_t h = 2166136261u;
  // Bytes are taken as unsigned: a signed 0xC3 would widen to 0xFFFFFFC3 and change the hash. The
  // multiplication wraps modulo 2^32 as the hash requires.
  for (unsigned char ch : dump) {
    h ^= ch;
    h *= 16777619u;
  }
  return h;
}

base::Status CheckpointHandler::CreateCheckpoint(const std::string& id, PodSandboxCheckpoint& c) {
  // Must come before the encoding, which includes the checksum. The caller's record keeps the new
  // value even if the write fails.
  c.CheckSum = CheckpointChecksum(c);
  UNICORV_ASSIGN_OR_RETURN(std::string json, machinery::reflect::ToJson(c));
  return store_->Write(id, json);
}

std::pair<PodSandboxCheckpoint, base::Status> CheckpointHandler::GetCheckpoint(const std::string& id) {
  PodSandboxCheckpoint c;
  auto blob = store_->Read(id);
  if (!blob.ok()) return {c, blob.status()};
  machinery::reflect::JsonDecodeOptions opts;
  // Set here as well as in the file store's read, so the limits hold for any store behind the
  // handler.
  opts.limits = {.max_depth = kMaxCheckpointDepth, .max_bytes = kMaxCheckpointBytes};
  if (auto st = machinery::reflect::FromJson(*blob, &c, opts); !st.ok()) {
    base::LogError("Failed to unmarshal checkpoint {} ({} bytes): {}", Quote(id), blob->size(), st.message());
    return {c, ErrCheckpointCorrupted()};
  }
  // The computed value fits in 32 bits, so a stored checksum above 4294967295 can never match.
  if (CheckpointChecksum(c) != c.CheckSum) {
    base::LogError("Checksum of checkpoint {} is not valid", Quote(id));
    return {c, ErrCheckpointCorrupted()};
  }
  return {c, base::OkStatus()};
}

base::Result<std::vector<std::string>> CheckpointHandler::ListCheckpoints() {
  auto keys = store_->List();
  // Keeps the status code, so callers can still tell kinds of failure apart; only the message
  // gains a prefix.
  if (!keys.ok()) return base::Status(keys.status().code(), "failed to list checkpoint store: " + keys.status().message());
  return keys;
}

base::Status CheckpointHandler::RemoveCheckpoint(const std::string& id) { return store_->Delete(id); }

base::Result<std::unique_ptr<CheckpointHandler>> NewPersistentCheckpointHandler(const std::string& root) {
  UNICORV_ASSIGN_OR_RETURN(auto store, NewFileStore(root + "/sandbox"));
  return std::make_unique<CheckpointHandler>(std::move(store));
}

}  // namespace unicorv::pkg::corvlet::devedaruza
