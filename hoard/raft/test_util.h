// Helpers shared by this folder's tests.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "hoard/raft/logger.h"
#include "hoard/raft/raft.h"
#include "hoard/raft/storage.h"

namespace unicorv::hoard::raft::testing {

// Keeps every line; fatal and panic lines go to standard error so that death
// tests can match them.
class CaptureLogger : public Logger {
 public:
  void Debug(std::string_view m) override { Add("DEBUG", m); }
  void Info(std::string_view m) override { Add("INFO", m); }
  void Warning(std::string_view m) override { Add("WARN", m); }
  void Error(std::string_view m) override { Add("ERROR", m); }
  // Fatal and panic lines are not added to lines, so Has never finds them. The %.*s form takes the
  // length explicitly because a string_view need not end in a null byte.
  void WriteFatal(std::string_view m) override { std::fprintf(stderr, "FATAL: %.*s\n", int(m.size()), m.data()); }
  void WritePanic(std::string_view m) override { std::fprintf(stderr, "%.*s\n", int(m.size()), m.data()); }

  // The level must be the stored tag, so a warning is found with "WARN" and not "WARNING". The
  // text may occur anywhere in the line, the tag included.
  bool Has(std::string_view level, std::string_view text) const {
    for (const auto& l : lines) {
      if (l.rfind(std::string(level) + ": ", 0) == 0 && l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void Clear() { lines.clear(); }

  std::vector<std::string> lines;
  // While false, new lines are dropped; those already kept stay until Clear.
  bool keep = true;

 private:
  void Add(std::string_view level, std::string_view m) {
    if (keep) lines.push_back(std::string(level) + ": " + std::string(m));
  }
};

inline Entry E(uint64_t index, uint64_t term) { return Entry{.Term = term, .Index = index}; }

// Each pair is index first, then term: {{4, 1}, {5, 2}} gives entry 4 of term 1 and entry 5 of
// term 2.
inline std::vector<Entry> Ents(std::initializer_list<std::pair<uint64_t, uint64_t>> it) {
  std::vector<Entry> v;
  for (auto [i, t] : it) v.push_back(E(i, t));
  return v;
}

// Storage and logger are stored as plain pointers, so both must outlive whatever uses the Config.
inline Config TestConfig(uint64_t id, std::vector<uint64_t> peers, int64_t election, int64_t heartbeat,
                         Storage* storage, Logger* logger) {
  Config c;
  c.ID = id;
  c.peers = std::move(peers);
  c.ElectionTick = election;
  c.HeartbeatTick = heartbeat;
  c.Storage = storage;
  c.MaxSizePerMsg = kNoLimit;
  c.MaxInflightMsgs = 256;
  c.Logger = logger;
  return c;
}

}  // namespace unicorv::hoard::raft::testing
