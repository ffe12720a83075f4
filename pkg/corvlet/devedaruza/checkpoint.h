// One checkpoint file per sandbox (its pod's name and namespace and its
// port mappings, with a checksum) under <root>/sandbox, so that a sandbox
// whose container is gone can still be listed, stopped and removed, also
// after a restart of the runtime. Files are written to a temporary file,
// synced and renamed: a reader never sees half a checkpoint, and a failed
// sync is an error.
//
// Thread safety: no state in memory; callers write a key from one place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "machinery/reflect/type.h"

namespace unicorv::pkg::corvlet::devedaruza {

struct CheckpointPortMapping {
  std::optional<std::string> Protocol;
  std::optional<int32_t> ContainerPort;
  std::optional<int32_t> HostPort;
  bool operator==(const CheckpointPortMapping&) const = default;
};
UNICORV_DECLARE_RECORD(CheckpointPortMapping);

struct CheckpointData {
  std::vector<CheckpointPortMapping> PortMappings;
  bool operator==(const CheckpointData&) const = default;
};
UNICORV_DECLARE_RECORD(CheckpointData);

struct PodSandboxCheckpoint {
  std::string Version;
  std::string Name;
  std::string Namespace;
  std::optional<CheckpointData> Data;
  uint64_t CheckSum = 0;
  bool operator==(const PodSandboxCheckpoint&) const = default;
};
UNICORV_DECLARE_RECORD(PodSandboxCheckpoint);

inline constexpr base::ErrorKind kErrCheckpointCorrupted{base::Code::kDataLoss, "checkpoint is corrupted."};
inline constexpr base::ErrorKind kErrCheckpointNotFound{base::Code::kNotFound, "checkpoint is not found."};
inline const base::Status& ErrCheckpointCorrupted() { return base::Sentinel<kErrCheckpointCorrupted>(); }
inline const base::Status& ErrCheckpointNotFound() { return base::Sentinel<kErrCheckpointNotFound>(); }

// A checkpoint holds a few names and port mappings: a larger or deeper file
// is no checkpoint of ours and is refused unread.
inline constexpr size_t kMaxCheckpointBytes = 1 << 20;
inline constexpr size_t kMaxCheckpointDepth = 16;

class CheckpointStore {
 public:
  virtual ~CheckpointStore() = default;
  virtual base::Status Delete(const std::string& key) = 0;
  virtual base::Result<std::vector<std::string>> List() = 0;
  virtual base::Result<std::string> Read(const std::string& key) = 0;
  virtual base::Status Write(const std::string& key, std::string_view data) = 0;
};

// Keys: 1 to 250 ASCII letters or digits.
base::Result<std::unique_ptr<CheckpointStore>> NewFileStore(const std::string& dir);

// The checksum: FNV-1a 32 over the record's JSON with its checksum at 0.
uint64_t CheckpointChecksum(const PodSandboxCheckpoint& c);

class CheckpointHandler {
 public:
  explicit CheckpointHandler(std::unique_ptr<CheckpointStore> store) : store_(std::move(store)) {}
  // Fills the record's checksum.
  base::Status CreateCheckpoint(const std::string& id, PodSandboxCheckpoint& c);
  // A corrupted checkpoint comes back with its record and
  // ErrCheckpointCorrupted.
  std::pair<PodSandboxCheckpoint, base::Status> GetCheckpoint(const std::string& id);
  base::Result<std::vector<std::string>> ListCheckpoints();
  base::Status RemoveCheckpoint(const std::string& id);

 private:
  std::unique_ptr<CheckpointStore> store_;
};

base::Result<std::unique_ptr<CheckpointHandler>> NewPersistentCheckpointHandler(const std::string& root);

}  // namespace unicorv::pkg::corvlet::devedaruza
