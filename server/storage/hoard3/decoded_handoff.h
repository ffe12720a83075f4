// A created object decoded once for both its answer and the store's watch
// of it. The create's answer and the watch each decode the very same stored
// bytes at the same revision; whichever comes first decodes them and leaves
// a copy here, and the other side takes that copy instead of decoding again.
// A copy is only taken by the other side, for the same key, revision and
// bytes, so what each sees is what its own decode would have given.
//
// Entries nobody takes (a create no watch covers, a race where both sides
// decoded) are dropped oldest first past a small bound.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "machinery/runtime/object.h"

namespace unicorv::server::storage::hoard3 {

namespace runtime = ::unicorv::machinery::runtime;

class DecodedHandoff {
 public:
  enum class Side { kAnswer, kWatch };

  // The copy the other side left for `key` at `rev` decoded from `data`,
  // taken out; null when there is none.
  runtime::ObjectPtr Take(Side taker, std::string_view key, int64_t rev, std::string_view data);
  // Leaves `copy` (the caller's no longer) for the other side.
  void Leave(Side giver, std::string key, int64_t rev, std::string data, runtime::ObjectPtr copy);

  static constexpr size_t kMaxEntries = 256;

 private:
  struct Entry {
    Side giver;
    std::string key;
    std::string data;
    runtime::ObjectPtr copy;
  };
  base::Mutex mu_;
  std::map<int64_t, Entry> by_rev_ GUARDED_BY(mu_);  // a revision is one change of one key
};

}  // namespace unicorv::server::storage::hoard3
