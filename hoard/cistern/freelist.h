// The free-page list: pages free for reuse now, pages freed by a write
// transaction and held back while older readers may still see them
// (pending), and the union of both for constant-time membership. Changed
// only by the single writer.
#pragma once

#include <cstdint>
#include <algorithm>
#include <map>
#include <vector>

#include "hoard/cistern/page.h"

namespace unicorv::hoard::cistern {

using pgids = std::vector<pgid_t>;

// Merges two ascending lists into one ascending list.
pgids MergePgids(const pgids& a, const pgids& b);

class Freelist {
 public:
  // Puts the page run starting at `page` into the pending list of txid.
  void free(txid_t txid, const char* page);
  // Frees the pending lists of every transaction id <= txid.
  void release(txid_t txid);
  // Forgets the pending list of txid.
  void rollback(txid_t txid);
  // First run of n consecutive free ids; 0 when there is none.
  pgid_t allocate(int n);
  int count() const { return free_count() + pending_count(); }
  int free_count() const { return static_cast<int>(ids_.size() - head_); }
  int pending_count() const;
  // Bytes of the saved list, header included.
  int size() const { return static_cast<int>(kPageHeaderSize + 8 * static_cast<size_t>(count())); }
  pgids all() const;
  // Saves all() into a free-list page buffer (big enough for size() + 8).
  void write(char* page) const;
  // Replaces ids by those of a free-list page. The caller has checked that
  // the page's ids fit its run (see FreelistIdSpan).
  void read(const char* page);
  void reload(const char* page);
  void reindex();

  bool freed(pgid_t id) const { return cache_.Has(id); }
  pgids ids() const { return pgids(ids_.begin() + static_cast<std::ptrdiff_t>(head_), ids_.end()); }
  const std::map<txid_t, pgids>& pending() const { return pending_; }
  // Test hook.
  void SetIdsForTest(pgids ids) {
    ids_ = std::move(ids);
    head_ = 0;
    reindex();
  }

 private:
  // Drops the ids before head_.
  void Compact();

  // The free ids are ids_[head_..]: taking a run at the front only moves head_.
  pgids ids_;
  size_t head_ = 0;
  std::map<txid_t, pgids> pending_;
  // The union of ids_ and pending_, as a bit per page id: pages ids are
  // dense (below the high-water mark), and a bit costs no allocation.
  class IdSet {
   public:
    bool Has(pgid_t id) const { return id / 64 < bits_.size() && (bits_[id / 64] >> (id % 64)) & 1; }
    void Insert(pgid_t id) {
      if (id / 64 >= bits_.size()) bits_.resize(id / 64 + 1 + bits_.size() / 2, 0);
      bits_[id / 64] |= uint64_t{1} << (id % 64);
    }
    void Erase(pgid_t id) {
      if (id / 64 < bits_.size()) bits_[id / 64] &= ~(uint64_t{1} << (id % 64));
    }
    void Clear() { std::fill(bits_.begin(), bits_.end(), 0); }

   private:
    std::vector<uint64_t> bits_;
  };
  IdSet cache_;
};

// Number of ids held by a free-list page and where they start; false when
// that would reach beyond `avail` bytes from the page start.
bool FreelistIdSpan(const char* page, size_t avail, uint64_t* n, size_t* offset);

}  // namespace unicorv::hoard::cistern
