// Reads arbitrary bytes as a sandbox checkpoint file: a checkpoint that
// reads back as valid must write and read again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "pkg/corvlet/devedaruza/checkpoint.h"

using namespace unicorv::pkg::corvlet::devedaruza;

namespace {

// Keeps blobs in a map with no check of key or size, so arbitrary input reaches the handler's own
// limits and decoding.
class MemoryStore final : public CheckpointStore {
 public:
  unicorv::base::Status Delete(const std::string& key) override {
    files_.erase(key);
    return unicorv::base::OkStatus();
  }
  unicorv::base::Result<std::vector<std::string>> List() override {
    std::vector<std::string> keys;
    for (const auto& [k, v] : files_) keys.push_back(k);
    return keys;
  }
  unicorv::base::Result<std::string> Read(const std::string& key) override {
    auto it = files_.find(key);
    if (it == files_.end()) return ErrCheckpointNotFound();
    return it->second;
  }
  unicorv::base::Status Write(const std::string& key, std::string_view data) override {
    files_[key] = std::string(data);
    return unicorv::base::OkStatus();
  }

 private:
  std::map<std::string, std::string> files_;
};

}  // namespace

// Plants the input under one key, reads it through the handler, and writes an accepted record
// under a second key to compare what comes back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto store = std::make_unique<MemoryStore>();
  (void)store->Write("k", std::string_view(reinterpret_cast<const char*>(data), size));
  CheckpointHandler h(std::move(store));
  auto [c, st] = h.GetCheckpoint("k");
  // Refusing the input is a normal result; only accepted records are tested further.
  if (!st.ok()) return 0;
  // CreateCheckpoint writes the checksum into its argument, so a copy keeps `c` as it was read.
  PodSandboxCheckpoint copy = c;
  if (!h.CreateCheckpoint("again", copy).ok()) std::abort();
  auto [back, st2] = h.GetCheckpoint("again");
  // Aborting is how the fuzzer learns that an input broke the round trip.
  if (!st2.ok() || !(back == c)) std::abort();
  return 0;
}
