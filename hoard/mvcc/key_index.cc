#include "hoard/mvcc/key_index.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "base/log.h"
#include "base/mutex.h"
#include "hoard/mvcc/errors.h"
#include "hoard/mvcc/metrics.h"

namespace unicorv::hoard::mvcc {
namespace {
std::string RevText(const Revision& r) { return fmt::format("{{{} {}}}", r.main, r.sub); }
}  // namespace

int Generation::Walk(const std::function<bool(const Revision&)>& visit) const {
  for (int i = static_cast<int>(revs.size()) - 1; i >= 0; --i) {
    if (!visit(revs[i])) return i;
  }
  return -1;
}

void KeyIndex::Put(int64_t main, int64_t sub) {
  Revision rev{main, sub};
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
}

void KeyIndex::Restore(const Revision& created, const Revision& modified, int64_t ver) {
  if (!generations_.empty()) base::LogFatal("store.keyindex: cannot restore non-empty keyIndex");
  modified_ = modified;
  generations_.push_back(Generation{ver, created, {modified}});
  Metrics().keys.Inc();
}

base::Status KeyIndex::Tombstone(int64_t main, int64_t sub) {
  if (generations_.empty() || IsEmpty()) {
    base::LogFatal("store.keyindex: unexpected tombstone on empty keyIndex {}", key_);
  }
  if (generations_.back().empty()) return ErrRevisionNotFound();
  Put(main, sub);
  generations_.emplace_back();
  Metrics().keys.Dec();
  return base::OkStatus();
}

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
  return KeyGet{g->revs[n], g->created,
                g->ver - static_cast<int64_t>(g->revs.size() - static_cast<size_t>(n) - 1)};
}

std::vector<Revision> KeyIndex::Since(int64_t rev) const {
  if (generations_.empty() || IsEmpty()) {
    base::LogFatal("store.keyindex: unexpected get on empty keyIndex {}", key_);
  }
  size_t gi = 0;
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

void KeyIndex::Compact(int64_t at_rev, RetainSet& retain) {
  if (generations_.empty() || IsEmpty()) {
    base::LogFatal("store.keyindex: unexpected compact on empty keyIndex {}", key_);
  }
  size_t i = 0;
  const size_t last = generations_.size() - 1;
  while (i < last) {
    const Generation& g = generations_[i];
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

template <typename F>
void TreeIndex::VisitRange(std::string_view key, std::string_view end, F&& f) const {
  for (auto it = tree_.lower_bound(key); it != tree_.end(); ++it) {
    if (!end.empty() && !(std::string_view(it->first) < end)) break;
    f(it->second);
  }
}

void TreeIndex::Put(std::string_view key, const Revision& rev) {
  base::WriterLock lock(mu_);
  auto it = tree_.find(key);
  if (it == tree_.end()) it = tree_.emplace(std::string(key), KeyIndex(std::string(key))).first;
  it->second.Put(rev.main, rev.sub);
}

base::Result<KeyGet> TreeIndex::Get(std::string_view key, int64_t at_rev) const {
  base::ReaderLock lock(mu_);
  auto it = tree_.find(key);
  if (it == tree_.end()) return ErrRevisionNotFound();
  return it->second.Get(at_rev);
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
  base::ReaderLock lock(mu_);
  VisitRange(key, *end, [&](const KeyIndex& ki) {
    auto r = ki.Get(at_rev);
    if (!r.ok()) return;
    out.keys.push_back(ki.key());
    out.revs.push_back(r->modified);
  });
  return out;
}

base::Status TreeIndex::Tombstone(std::string_view key, const Revision& rev) {
  base::WriterLock lock(mu_);
  auto it = tree_.find(key);
  if (it == tree_.end()) return ErrRevisionNotFound();
  return it->second.Tombstone(rev.main, rev.sub);
}

std::vector<Revision> TreeIndex::RangeSince(std::string_view key, RangeEnd end, int64_t rev) const {
  base::ReaderLock lock(mu_);
  if (!end.has_value()) {
    auto it = tree_.find(key);
    if (it == tree_.end()) return {};
    return it->second.Since(rev);
  }
  std::vector<Revision> out;
  VisitRange(key, *end, [&](const KeyIndex& ki) {
    auto s = ki.Since(rev);
    out.insert(out.end(), s.begin(), s.end());
  });
  std::sort(out.begin(), out.end());
  return out;
}

RetainSet TreeIndex::Compact(int64_t rev) {
  base::LogInfo("store.index: compact {}", rev);
  RetainSet retain;
  base::WriterLock lock(mu_);
  std::vector<std::string> emptied;
  for (auto& [k, ki] : tree_) {
    ki.Compact(rev, retain);
    if (ki.generations().empty() || ki.IsEmpty()) emptied.push_back(k);
  }
  for (const std::string& k : emptied) {
    if (tree_.erase(k) != 1) base::LogFatal("store.index: unexpected delete failure during compaction");
  }
  return retain;
}

size_t TreeIndex::LiveKeys() const {
  base::ReaderLock lock(mu_);
  size_t n = 0;
  for (const auto& [k, ki] : tree_) {
    if (!ki.generations().empty() && !ki.generations().back().empty()) ++n;
  }
  return n;
}

void TreeIndex::Insert(KeyIndex ki) {
  base::WriterLock lock(mu_);
  std::string k = ki.key();
  tree_.insert_or_assign(std::move(k), std::move(ki));
}

namespace {
// A record's place in key order: keys often share a long prefix (a store's
// are paths), so each is compared first by the eight bytes after the prefix
// all of them share, held as a number beside its position; most comparisons
// and the search for each key's last record touch no key bytes.
struct Head {
  uint64_t word;
  uint32_t at;
};

// Positions of the records ordered by (key, revision), a total order as
// revisions are unique; the records themselves do not move.
std::vector<Head> SortByKey(const std::vector<StoredRecord>& records, size_t* skip_out) {
  if (records.size() > std::numeric_limits<uint32_t>::max()) base::LogFatal("store.index: too many records to load");
  size_t skip = records.empty() ? 0 : records[0].key.size();
  for (const StoredRecord& r : records) {
    const std::string_view a = records[0].key;
    size_t n = 0;
    const size_t m = std::min(skip, r.key.size());
    while (n < m && a[n] == r.key[n]) ++n;
    skip = n;
  }
  std::vector<Head> order(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string_view k = records[i].key.substr(skip);
    uint64_t w = 0;
    for (size_t b = 0; b < 8; ++b) w = (w << 8) | (b < k.size() ? static_cast<uint8_t>(k[b]) : 0);
    order[i] = Head{w, static_cast<uint32_t>(i)};
  }
  std::sort(order.begin(), order.end(), [&](const Head& a, const Head& b) {
    if (a.word != b.word) return a.word < b.word;
    const StoredRecord& x = records[a.at];
    const StoredRecord& y = records[b.at];
    const int c = x.key.substr(skip).compare(y.key.substr(skip));
    return c != 0 ? c < 0 : x.rev < y.rev;
  });
  *skip_out = skip;
  return order;
}
}  // namespace

void TreeIndex::Load(const std::vector<StoredRecord>& records,
                     const std::function<void(const StoredRecord&)>& last_of_key) {
  size_t skip = 0;
  const std::vector<Head> order = SortByKey(records, &skip);
  auto same_key = [&](const Head& a, const Head& b) {
    return a.word == b.word && records[a.at].key.substr(skip) == records[b.at].key.substr(skip);
  };
  // Built aside and put in place whole; the visits come after, outside the
  // lock, as they may take locks of their own (the lessor's).
  std::map<std::string, KeyIndex, std::less<>> built;
  std::vector<uint32_t> lasts;
  for (size_t i = 0; i < order.size();) {
    const size_t first = i;
    std::optional<KeyIndex> ki;
    for (; i < order.size() && (i == first || same_key(order[first], order[i])); ++i) {
      const StoredRecord& r = records[order[i].at];
      if (!ki.has_value()) {
        if (r.tombstone) continue;
        ki.emplace(std::string(r.key));
        ki->Restore(r.created, r.rev, r.ver);
      } else if (r.tombstone) {
        (void)ki->Tombstone(r.rev.main, r.rev.sub);
      } else {
        ki->Put(r.rev.main, r.rev.sub);
      }
    }
    if (last_of_key) lasts.push_back(order[i - 1].at);
    if (ki.has_value()) {
      std::string k = ki->key();
      built.emplace_hint(built.end(), std::move(k), std::move(*ki));
    }
  }
  {
    base::WriterLock lock(mu_);
    if (!tree_.empty()) base::LogFatal("store.index: load into an index that holds keys");
    tree_.swap(built);
  }
  for (uint32_t at : lasts) last_of_key(records[at]);
}

bool TreeIndex::Equal(const TreeIndex& other) const {
  base::ReaderLock a(mu_);
  base::ReaderLock b(other.mu_);
  if (tree_.size() != other.tree_.size()) return false;
  for (const auto& [k, ki] : tree_) {
    auto it = other.tree_.find(k);
    if (it == other.tree_.end() || !ki.Equal(it->second)) return false;
  }
  return true;
}

size_t TreeIndex::Count() const {
  base::ReaderLock lock(mu_);
  return tree_.size();
}

}  // namespace unicorv::hoard::mvcc
