/*
 * Keeps the revisions at which a key was written, split into generations that run from a creating
 * put to the tombstone closing them. Writes go through TreeIndex, which finds or adds the key's
 * KeyIndex under the exclusive lock and appends a revision; reads share the lock, pick the
 * generation alive at the asked revision and walk it backwards. The tree and the hash map refer to
 * the same indexes and must change together. A key's revisions must strictly rise. Compaction
 * drops old history and reports which stored records must survive.
 */
#include "hoard/mvcc/key_index.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "base/mutex.h"
#include "hoard/mvcc/errors.h"
#include "hoard/mvcc/metrics.h"

namespace unicorv::hoard::mvcc {
namespace {
// Doubled braces are fmt's escape for literal ones, so {4, 1} prints as {4 1}.
std::string RevText(const Revision& r) { return fmt::format("{{{} {}}}", r.main, r.sub); }
}  // namespace

int Generation::Walk(const std::function<bool(const Revision&)>& visit) const {
  for (int i = static_cast<int>(revs.size()) - 1; i >= 0; --i) {
    if (!visit(revs[i])) return i;
  }
  return -1;
}

// Appends to the newest generation; after a tombstone that is the empty one left open, so the put
// starts a new life there. Tombstones pass through here too and count in ver: puts at 2 and 3 and
// a tombstone at 4 leave ver 3.
void KeyIndex::Put(int64_t main, int64_t sub) {
  Revision rev{main, sub};
  // An equal revision is refused as well: after {6, 0}, {6, 1} passes and {6, 0} is fatal. The
  // backward walks rely on this order.
  if (!GreaterThan(rev, modified_)) {
    base::LogFatal("store.keyindex: put with unexpected smaller revision [{} / {}]", RevText(rev),
                   RevText(modified_));
  }
  if (generations_.empty()) generations_.emplace_back();
  Generation& g = generations_.back();
  if (g.empty()) {
    g.created = rev;
    Metrics().keys.Inc();
  }
  g.revs.push_back(rev);
  ++g.ver;
  modified_ = rev;
  live_ = true;
}

// Starts a life whose earlier revisions are gone: revs gets one entry while ver carries the full
// count. With created {2, 0}, modified {9, 0} and ver 5, Get(9) answers version 5 and Get(8) finds
// nothing.
void KeyIndex::Restore(const Revision& created, const Revision& modified, int64_t ver) {
  if (!generations_.empty()) base::LogFatal("store.keyindex: cannot restore non-empty keyIndex");
  modified_ = modified;
  live_ = true;
  generations_.push_back(Generation{ver, created, {modified}});
  Metrics().keys.Inc();
}

base::Status KeyIndex::Tombstone(int64_t main, int64_t sub) {
  if (generations_.empty() || IsEmpty()) {
    base::LogFatal("store.keyindex: unexpected tombstone on empty keyIndex {}", key_);
  }
  // The newest generation is empty only after a tombstone, so a second delete returns here and
  // leaves modified_ as it was.
  if (generations_.back().empty()) return ErrRevisionNotFound();
  Put(main, sub);
  generations_.emplace_back();
  // Must follow Put, which has just set live_; otherwise ModifiedAt would hand out the tombstone
  // as a live revision.
  live_ = false;
  Metrics().keys.Dec();
  return base::OkStatus();
}

// Searches from the newest generation back. With {2, 3, 4 deleted} and {6}, rev 5 passes over the
// second, which starts at 6, and gets null from the first, closed at 4; rev 3 gets the first. The
// pointer lasts only until generations_ changes.
const Generation* KeyIndex::FindGeneration(int64_t rev) const {
  const int last = static_cast<int>(generations_.size()) - 1;
  for (int cg = last; cg >= 0; --cg) {
    const Generation& g = generations_[cg];
    if (g.empty()) continue;
    // A closed generation whose tombstone is at or before rev: deleted.
    if (cg != last && g.revs.back().main <= rev) return nullptr;
    if (g.revs.front().main <= rev) return &g;
  }
  return nullptr;
}

base::Result<KeyGet> KeyIndex::Get(int64_t at_rev) const {
  if (generations_.empty() || IsEmpty()) {
    base::LogFatal("store.keyindex: unexpected get on empty keyIndex {}", key_);
  }
  const Generation* g = FindGeneration(at_rev);
  if (g == nullptr || g->empty()) return ErrRevisionNotFound();
  int n = g->Walk([&](const Revision& r) { return r.main > at_rev; });
  if (n == -1) return ErrRevisionNotFound();
  // The version is counted back from ver by the revisions newer than n: ver 3, three revisions and
  // n = 1 give 3 - (3 - 1 - 1) = 2. Counting from the front would go wrong once Compact has
  // removed the oldest entries, since ver stays.
  return KeyGet{g->revs[n], g->created,
                g->ver - static_cast<int64_t>(g->revs.size() - static_cast<size_t>(n) - 1)};
}

bool KeyIndex::ModifiedAt(int64_t at_rev, Revision* out) const {
  // A live key read at or after its last write: the common case of a range
  // at the read point, without the generations' walk.
  if (live_ && modified_.main <= at_rev) {
    *out = modified_;
    return true;
  }
  // Deleted keys and reads before the last write need the generations; on false, out is left
  // untouched.
  auto r = Get(at_rev);
  if (!r.ok()) return false;
  *out = r->modified;
  return true;
}

std::vector<Revision> KeyIndex::Since(int64_t rev) const {
  if (generations_.empty() || IsEmpty()) {
    base::LogFatal("store.keyindex: unexpected get on empty keyIndex {}", key_);
  }
  size_t gi = 0;
  // Finds the newest generation created before rev; those ahead of it hold only older revisions.
  // If none qualifies, gi stays 0 and the loop below filters by revision.
  for (size_t i = generations_.size() - 1; i > 0; --i) {
    const Generation& g = generations_[i];
    if (g.empty()) continue;
    if (g.created.main < rev) {
      gi = i;
      break;
    }
  }
  std::vector<Revision> out;
  int64_t last = 0;
  for (; gi < generations_.size(); ++gi) {
    for (const Revision& r : generations_[gi].revs) {
      if (r.main < rev) continue;
      // Writes of one transaction share main, and only the last is reported: {7, 0} and {7, 1}
      // give {7, 1}.
      if (r.main == last) {
        out.back() = r;
        continue;
      }
      out.push_back(r);
      last = r.main;
    }
  }
  return out;
}

// Keeps what a read at at_rev or later can still reach. For puts at 2 and 3, a tombstone at 4 and
// a put at 6, Compact(3) leaves {3, 4} and {6} and retains {3, 0}; Compact(4) drops the first
// generation whole and retains nothing.
void KeyIndex::Compact(int64_t at_rev, RetainSet& retain) {
  if (generations_.empty() || IsEmpty()) {
    base::LogFatal("store.keyindex: unexpected compact on empty keyIndex {}", key_);
  }
  size_t i = 0;
  const size_t last = generations_.size() - 1;
  while (i < last) {
    const Generation& g = generations_[i];
    // A generation closed at or before at_rev is already invisible there, so it is passed over and
    // erased at the end.
    if (!g.empty() && g.revs.back().main > at_rev) break;
    ++i;
  }
  Generation& g = generations_[i];
  if (!g.empty()) {
    int n = g.Walk([&](const Revision& r) {
      if (r.main <= at_rev) {
        retain.insert(r);
        return false;
      }
      return true;
    });
    // n is the newest revision at or before at_rev and stays; only those before it go. With -1 all
    // are newer and nothing is cut.
    if (n != -1) g.revs.erase(g.revs.begin(), g.revs.begin() + n);
    if (g.revs.size() == 1 && i != last) {
      retain.erase(g.revs[0]);
      ++i;
    }
  }
  generations_.erase(generations_.begin(), generations_.begin() + static_cast<long>(i));
}

bool KeyIndex::Equal(const KeyIndex& o) const {
  if (key_ != o.key_ || modified_ != o.modified_ || generations_.size() != o.generations_.size()) {
    return false;
  }
  for (size_t i = 0; i < generations_.size(); ++i) {
    if (generations_[i].ver != o.generations_[i].ver) return false;
    if (generations_[i].revs != o.generations_[i].revs) return false;
  }
  return true;
}

std::string KeyIndex::String() const {
  std::string s;
  for (const Generation& g : generations_) {
    s += fmt::format("g: created[{}] ver[{}], revs {{", RevText(g.created), g.ver);
    for (const Revision& r : g.revs) s += RevText(r) + " ";
    s += "}\n";
  }
  return s;
}

// full stays a view, so the bytes behind k must outlive this key: a search key borrows the
// caller's, a stored one the index's own.
TreeIndex::OrderKey::OrderKey(std::string_view k) : full(k) {
  const size_t n = std::min(k.size(), kHead);
  std::memcpy(head, k.data(), n);
  std::memset(head + n, 0, kHead - n);
}

// Byte-wise order, as std::string_view's: the heads first; only keys that
// both run past their heads and agree on them compare the rest.
bool TreeIndex::OrderKeyLess::operator()(const OrderKey& a, const OrderKey& b) const {
  const size_t as = a.full.size(), bs = b.full.size();
  // The zero padding is never compared: "a" and "a\0" agree on one byte and are then ordered by
  // size.
  const size_t n = std::min({as, bs, OrderKey::kHead});
  if (int c = std::memcmp(a.head, b.head, n); c != 0) return c < 0;
  if (as <= OrderKey::kHead || bs <= OrderKey::kHead) return as < bs;
  return a.full.substr(OrderKey::kHead) < b.full.substr(OrderKey::kHead);
}

template <typename F>
void TreeIndex::VisitRange(std::string_view key, std::string_view end, F&& f) const {
  // The range's last key is found by one search, not by comparing each key
  // with the end. A range reads every index it passes and its key's bytes,
  // each in a heap block of its own: the ones a few steps on are fetched
  // while this one is read, so the walk does not wait on each in turn.
  // The tree's slots are fetched further on still, so that the pointers
  // to those blocks are at hand when they are read.
  constexpr int kAhead = 8;
  // Without this, last would lie at or before the start, and a walk starting past it would never
  // meet it.
  if (!end.empty() && end <= key) return;
  const auto last = end.empty() ? tree_.end() : tree_.lower_bound(OrderKey(end));
  auto it = tree_.lower_bound(OrderKey(key));
  // Two more iterators run up to 8 and 16 slots in front and stop at last, so neither is
  // dereferenced at the end.
  auto ahead = it;
  for (int i = 0; i < kAhead && ahead != last; ++i) ++ahead;
  auto far = ahead;
  for (int i = 0; i < kAhead && far != last; ++i) ++far;
  for (; it != last; ++it) {
    if (far != last) {
      __builtin_prefetch(&*far);
      ++far;
    }
    if (ahead != last) {
      __builtin_prefetch(ahead->second.get());
      __builtin_prefetch(ahead->first.full.data());
      ++ahead;
    }
    f(*it->second);
  }
}

KeyIndex* TreeIndex::Find(std::string_view key) {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : it->second;
}

const KeyIndex* TreeIndex::Find(std::string_view key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : it->second;
}

KeyIndex& TreeIndex::Add(KeyIndex ki) {
  auto owned = std::make_unique<KeyIndex>(std::move(ki));
  KeyIndex* index = owned.get();
  // The view is taken from the index in its final heap place, not from the argument, because both
  // containers keep it. The tree may move its slots, but not the KeyIndex they own.
  std::string_view k = index->key();
  auto [it, inserted] = tree_.try_emplace(OrderKey(k), std::move(owned));
  if (!inserted) base::LogFatal("store.index: key {} indexed twice", k);
  by_key_.emplace(k, index);
  return *index;
}

void TreeIndex::Put(std::string_view key, const Revision& rev) {
  base::WriterLock lock(mu_);
  KeyIndex* ki = Find(key);
  if (!ki) ki = &Add(KeyIndex(std::string(key)));
  ki->Put(rev.main, rev.sub);
}

base::Result<KeyGet> TreeIndex::GetAndPut(std::string_view key, const Revision& rev) {
  base::WriterLock lock(mu_);
  base::Result<KeyGet> before = ErrRevisionNotFound();
  KeyIndex* ki = Find(key);
  if (ki) {
    // Read before the put below changes the index. Reading at rev.main includes earlier writes of
    // the same transaction: a put at {9, 1} sees the one at {9, 0}.
    before = ki->Get(rev.main);
  } else {
    ki = &Add(KeyIndex(std::string(key)));
  }
  ki->Put(rev.main, rev.sub);
  return before;
}

base::Result<KeyGet> TreeIndex::Get(std::string_view key, int64_t at_rev) const {
  base::ReaderLock lock(mu_);
  const KeyIndex* ki = Find(key);
  if (!ki) return ErrRevisionNotFound();
  return ki->Get(at_rev);
}

RangeKeys TreeIndex::Range(std::string_view key, RangeEnd end, int64_t at_rev) const {
  RangeKeys out;
  if (!end.has_value()) {
    auto r = Get(key, at_rev);
    if (!r.ok()) return out;
    out.keys.emplace_back(key);
    out.revs.push_back(r->modified);
    return out;
  }
  // Taken only on this path: the single-key path above gets its lock inside Get.
  base::ReaderLock lock(mu_);
  VisitRange(key, *end, [&](const KeyIndex& ki) {
    Revision m;
    if (!ki.ModifiedAt(at_rev, &m)) return;
    out.keys.push_back(ki.key());
    out.revs.push_back(m);
  });
  return out;
}

void TreeIndex::VisitAt(std::string_view key, std::string_view end, int64_t at_rev,
                        const std::function<void(std::string_view key, const Revision& modified)>& visit) const {
  base::ReaderLock lock(mu_);
  // visit runs with the shared lock held, so it must not write to this index, and must copy a key
  // it wants to keep.
  VisitRange(key, end, [&](const KeyIndex& ki) {
    Revision m;
    if (ki.ModifiedAt(at_rev, &m)) visit(ki.key(), m);
  });
}

std::vector<Revision> TreeIndex::RangeRevisions(std::string_view key, RangeEnd end, int64_t at_rev) const {
  std::vector<Revision> out;
  if (!end.has_value()) {
    if (auto r = Get(key, at_rev); r.ok()) out.push_back(r->modified);
    return out;
  }
  base::ReaderLock lock(mu_);
  VisitRange(key, *end, [&](const KeyIndex& ki) {
    if (Revision m; ki.ModifiedAt(at_rev, &m)) out.push_back(m);
  });
  return out;
}

base::Status TreeIndex::Tombstone(std::string_view key, const Revision& rev) {
  base::WriterLock lock(mu_);
  KeyIndex* ki = Find(key);
  if (!ki) return ErrRevisionNotFound();
  return ki->Tombstone(rev.main, rev.sub);
}

std::vector<Revision> TreeIndex::RangeSince(std::string_view key, RangeEnd end, int64_t rev) const {
  base::ReaderLock lock(mu_);
  if (!end.has_value()) {
    const KeyIndex* ki = Find(key);
    return ki ? ki->Since(rev) : std::vector<Revision>{};
  }
  std::vector<Revision> out;
  VisitRange(key, *end, [&](const KeyIndex& ki) {
    auto s = ki.Since(rev);
    out.insert(out.end(), s.begin(), s.end());
  });
  // The walk yields revisions grouped by key; sorting puts them in write order across keys, so a
  // at 2 and 6 with b at 3 comes out as 2, 3, 6.
  std::sort(out.begin(), out.end());
  return out;
}

namespace {
// The compaction pass's visit of one key: compacts it and tells whether it
// is now empty, to leave the tree.
bool CompactIndex(KeyIndex& ki, int64_t rev, RetainSet& retain) {
  ki.Compact(rev, retain);
  return ki.generations().empty() || ki.IsEmpty();
}
}  // namespace

RetainSet TreeIndex::Compact(int64_t rev) {
  base::LogInfo("store.index: compact {}", rev);
  RetainSet retain;
  base::WriterLock lock(mu_);
  // The iterator advances by hand because erase invalidates it and returns the next position.
  for (auto it = tree_.begin(); it != tree_.end();) {
    if (!CompactIndex(*it->second, rev, retain)) {
      ++it;
      continue;
    }
    // The views go before the index they view.
    if (by_key_.erase(it->first.full) != 1) base::LogFatal("store.index: unexpected delete failure during compaction");
    it = tree_.erase(it);
  }
  return retain;
}

size_t TreeIndex::LiveKeys() const {
  base::ReaderLock lock(mu_);
  size_t n = 0;
  for (const auto& [k, ki] : tree_) {
    // A deleted key stays in the tree until compaction with an empty last generation; Count
    // includes it, this does not.
    if (!ki->generations().empty() && !ki->generations().back().empty()) ++n;
  }
  return n;
}

void TreeIndex::Insert(KeyIndex ki) {
  base::WriterLock lock(mu_);
  // An index replaced goes whole, with the views of its key.
  if (auto it = tree_.find(OrderKey(ki.key())); it != tree_.end()) {
    by_key_.erase(it->first.full);
    tree_.erase(it);
  }
  Add(std::move(ki));
}

// Only a key's first record uses created and ver, which cover puts whose records were compacted
// away. Later ones go through KeyIndex::Put, which adds one to ver and is fatal on records out of
// order.
void TreeIndex::Restorer::Put(std::string_view key, const Revision& rev, const Revision& created, int64_t ver)
    NO_THREAD_SAFETY_ANALYSIS {  // the restorer holds t_.mu_ for its life
  if (KeyIndex* ki = t_.Find(key)) return ki->Put(rev.main, rev.sub);
  KeyIndex ki{std::string(key)};
  ki.Restore(created, rev, ver);
  t_.Add(std::move(ki));
}

void TreeIndex::Restorer::Tombstone(std::string_view key, const Revision& rev) NO_THREAD_SAFETY_ANALYSIS {
  if (KeyIndex* ki = t_.Find(key)) (void)ki->Tombstone(rev.main, rev.sub);
}

bool TreeIndex::Equal(const TreeIndex& other) const {
  base::ReaderLock a(mu_);
  base::ReaderLock b(other.mu_);
  // With equal sizes, finding each key of this tree in the other proves the key sets are the same.
  if (tree_.size() != other.tree_.size()) return false;
  for (const auto& [k, ki] : tree_) {
    auto it = other.tree_.find(k);
    if (it == other.tree_.end() || !ki->Equal(*it->second)) return false;
  }
  return true;
}

size_t TreeIndex::Count() const {
  base::ReaderLock lock(mu_);
  return tree_.size();
}

}  // namespace unicorv::hoard::mvcc
