// The in-memory index from every user key to the history of its revisions.
//
// KeyIndex is one key's lives (generations); TreeIndex is the ordered map of
// all keys. The index holds no values. A disagreement between the index and
// the stored records is fatal.
//
// Thread safety: TreeIndex guards itself with a reader-writer lock; KeyIndex
// is used only under that lock (or by a single owner during the rebuild).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>

#include "base/mutex.h"
#include "base/status.h"
#include "hoard/mvcc/revision.h"

namespace unicorv::hoard::mvcc {

struct RevisionHash {
  size_t operator()(const Revision& r) const noexcept {
    return std::hash<int64_t>()(r.main * 1000003 ^ r.sub);
  }
};
using RetainSet = std::unordered_set<Revision, RevisionHash>;

// A key range: end absent is the start key alone; end empty is every key from
// the start key on; otherwise [key, end) byte-wise.
using RangeEnd = std::optional<std::string_view>;

struct Generation {
  int64_t ver = 0;
  Revision created;
  std::vector<Revision> revs;

  bool empty() const { return revs.empty(); }
  // Visits revisions newest first; returns the position of the first for
  // which `visit` is false, or -1.
  int Walk(const std::function<bool(const Revision&)>& visit) const;
};

struct KeyGet {
  Revision modified;
  Revision created;
  int64_t version = 0;
};

class KeyIndex {
 public:
  explicit KeyIndex(std::string key) : key_(std::move(key)) {}

  const std::string& key() const { return key_; }
  const Revision& modified() const { return modified_; }
  const std::vector<Generation>& generations() const { return generations_; }

  void Put(int64_t main, int64_t sub);
  void Restore(const Revision& created, const Revision& modified, int64_t ver);
  // ErrRevisionNotFound when the key is already deleted.
  base::Status Tombstone(int64_t main, int64_t sub);
  base::Result<KeyGet> Get(int64_t at_rev) const;
  // Get's modified revision alone; false where Get fails.
  bool ModifiedAt(int64_t at_rev, Revision* out) const;
  std::vector<Revision> Since(int64_t rev) const;
  void Compact(int64_t at_rev, RetainSet& retain);
  const Generation* FindGeneration(int64_t rev) const;

  bool IsEmpty() const { return generations_.size() == 1 && generations_[0].empty(); }
  bool Equal(const KeyIndex& other) const;
  std::string String() const;

 private:
  std::string key_;
  Revision modified_;
  // Whether the newest generation is open: then modified_ is its newest
  // revision, read without touching the generations.
  bool live_ = false;
  std::vector<Generation> generations_;
};

struct RangeKeys {
  std::vector<std::string> keys;
  std::vector<Revision> revs;
};

class TreeIndex {
 public:
  void Put(std::string_view key, const Revision& rev);
  base::Result<KeyGet> Get(std::string_view key, int64_t at_rev) const;
  // Get(key, rev.main) as it was, then Put(key, rev): one look-up of the
  // key for both.
  base::Result<KeyGet> GetAndPut(std::string_view key, const Revision& rev);
  RangeKeys Range(std::string_view key, RangeEnd end, int64_t at_rev) const;
  // Range's revisions alone (no key is copied out).
  std::vector<Revision> RangeRevisions(std::string_view key, RangeEnd end, int64_t at_rev) const;
  // Range of [key, end) (end empty: every key from key on) handed to
  // `visit` in key order under the index's lock, no key copied out.
  void VisitAt(std::string_view key, std::string_view end, int64_t at_rev,
               const std::function<void(std::string_view key, const Revision& modified)>& visit) const;
  base::Status Tombstone(std::string_view key, const Revision& rev);
  std::vector<Revision> RangeSince(std::string_view key, RangeEnd end, int64_t rev) const;
  // Forgets history below `rev` and returns the records still needed.
  RetainSet Compact(int64_t rev);
  void Insert(KeyIndex ki);

  // Fills an index from stored records in revision order, holding its lock
  // throughout: a put of a key not yet seen restores it as written by that
  // record; a tombstone of a key not seen is ignored.
  class SCOPED_CAPABILITY Restorer {
   public:
    explicit Restorer(TreeIndex& t) ACQUIRE(t.mu_) : t_(t) { t_.mu_.Lock(); }
    ~Restorer() RELEASE() { t_.mu_.Unlock(); }
    Restorer(const Restorer&) = delete;
    Restorer& operator=(const Restorer&) = delete;
    void Put(std::string_view key, const Revision& rev, const Revision& created, int64_t ver);
    void Tombstone(std::string_view key, const Revision& rev);

   private:
    TreeIndex& t_;
  };
  bool Equal(const TreeIndex& other) const;
  size_t Count() const;
  // Keys whose latest generation is open (not deleted).
  size_t LiveKeys() const;

 private:
  template <typename F>
  void VisitRange(std::string_view key, std::string_view end, F&& f) const REQUIRES_SHARED(mu_);
  KeyIndex* Find(std::string_view key) REQUIRES_SHARED(mu_);
  const KeyIndex* Find(std::string_view key) const REQUIRES_SHARED(mu_);
  // REQUIRES: no index of `ki`'s key.
  KeyIndex& Add(KeyIndex ki) REQUIRES(mu_);

  // A key of the ordered tree: a view of the index's own key (an index is
  // never moved nor its key changed while it is in the tree) and its first
  // bytes, held in the tree's node, so that a look-up on its way down reads
  // an index's key only where two keys share those bytes.
  struct OrderKey {
    static constexpr size_t kHead = 24;
    explicit OrderKey(std::string_view k);
    std::string_view full;
    char head[kHead];  // the first min(kHead, size) bytes; the rest zero
  };
  struct OrderKeyLess {
    bool operator()(const OrderKey& a, const OrderKey& b) const;
  };

  mutable base::SharedMutex mu_;
  // By key, in order, for ranges: a B-tree, whose nodes hold several keys
  // each, so a new key's insert touches a few cache lines a level where a
  // binary tree misses at each of some twenty. A slot is 48 bytes: the
  // usual 256-byte node holds five, and a range's walk (three iterators,
  // the read and two fetching ahead) would step to another node every few
  // keys; a 2 KB node holds about forty.
  using Tree = absl::container_internal::btree_map_container<
      absl::container_internal::btree<absl::container_internal::map_params<
          OrderKey, std::unique_ptr<KeyIndex>, OrderKeyLess,
          std::allocator<std::pair<const OrderKey, std::unique_ptr<KeyIndex>>>,
          /*TargetNodeSize=*/2048, /*IsMulti=*/false>>>;
  Tree tree_ GUARDED_BY(mu_);
  // The same indexes by key: a write or read of one key finds it without
  // walking the tree.
  absl::flat_hash_map<std::string_view, KeyIndex*> by_key_ GUARDED_BY(mu_);
};

}  // namespace unicorv::hoard::mvcc
