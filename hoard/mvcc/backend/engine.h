// The seam between the backend and the B+tree engine underneath it: a
// database of named buckets of byte-string pairs with one writer transaction
// at a time and any number of readers that see committed state only.
//
// The backend owns every engine and transaction it opens; an engine must
// outlive its transactions.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace unicorv::hoard::mvcc::backend {

class EngineTx {
 public:
  virtual ~EngineTx() = default;
  // AlreadyExists when the bucket is there already.
  virtual base::Status CreateBucket(std::string_view name) = 0;
  virtual bool HasBucket(std::string_view name) = 0;
  // fill_percent raises the bucket's split threshold for this change and
  // every later one of that bucket in the same transaction; a lower value
  // leaves it as it is (a sequential put's 0.9 holds until the commit).
  virtual base::Status Put(std::string_view bucket, std::string_view key, std::string_view value,
                           double fill_percent) = 0;
  virtual base::Status Delete(std::string_view bucket, std::string_view key) = 0;
  virtual std::optional<std::string> Get(std::string_view bucket, std::string_view key) = 0;
  // Visits the pairs from the first key >= from in key order until `visit`
  // returns false.
  virtual void Scan(std::string_view bucket, std::string_view from,
                    const std::function<bool(std::string_view, std::string_view)>& visit) = 0;
  // Visits every pair of the bucket in key order, for a pass that reads most
  // of the database once (a rebuild): the engine may read ahead for it and
  // give back the memory it mapped afterwards.
  virtual void ScanOnce(std::string_view bucket, const std::function<bool(std::string_view, std::string_view)>& visit) {
    Scan(bucket, "", visit);
  }
  // Top-level names in ascending byte order, each with whether it is a bucket.
  virtual std::vector<std::pair<std::string, bool>> TopLevelNames() = 0;
  // High-water mark times page size.
  virtual int64_t Size() = 0;
  virtual base::Status Commit() = 0;
  virtual base::Status Rollback() = 0;
  // The transaction's state as a complete database file.
  virtual base::Result<int64_t> WriteTo(std::ostream& out) = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual base::Result<std::unique_ptr<EngineTx>> Begin(bool writable) = 0;
  virtual base::Status Close() = 0;
};

// How the backend reaches the engine's files: open a database file, and the
// file operations defragmentation needs.
class EngineEnv {
 public:
  virtual ~EngineEnv() = default;
  virtual base::Result<std::unique_ptr<Engine>> Open(const std::string& path) = 0;
  virtual bool Exists(const std::string& path) = 0;
  virtual base::Status Remove(const std::string& path) = 0;
  virtual base::Status Rename(const std::string& from, const std::string& to) = 0;
  // Makes a rename inside `dir` durable.
  virtual base::Status SyncDir(const std::string& dir) = 0;
};

// An engine env kept wholly in memory: files are named states that survive
// closing and reopening within the process, as a test world for the layers
// above the backend. Only committed state survives a close.
std::shared_ptr<EngineEnv> NewMemEngineEnv();

}  // namespace unicorv::hoard::mvcc::backend
