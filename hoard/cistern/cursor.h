// Cursor: walks one bucket's entries in unsigned byte-wise key order. In a
// write transaction it sees the transaction's own uncommitted changes.
//
// Thread safety: a cursor belongs to one transaction and is used by one thread
// at a time. It is valid only while its transaction is open; moving a cursor
// of an ended transaction stops the process.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/status.h"
#include "hoard/cistern/page.h"

namespace unicorv::hoard::cistern {

class Bucket;
class Node;

// The entry a move lands on. `key` is absent when there is no entry; `value`
// is absent for a nested bucket. Both are views valid until the transaction
// ends.
struct Item {
  std::optional<std::string_view> key;
  std::optional<std::string_view> value;

  explicit operator bool() const { return key.has_value(); }
};

class Cursor {
 public:
  // The bucket walked.
  cistern::Bucket* Bucket() const { return bucket_; }

  Item First();
  Item Last();
  Item Next();
  Item Prev();
  // The first entry whose key is >= key.
  Item Seek(std::string_view key);
  // Removes the entry under the cursor. TxClosedError, TxNotWritableError, or
  // IncompatibleValueError on a nested bucket. The cursor does not move.
  base::Status Delete();

 private:
  friend class Bucket;
  friend class Tx;

  // The deepest tree the cursor walks; a deeper (damaged) file stops the
  // process rather than overrun the stack.
  static constexpr int kMaxDepth = 64;

  // Left uninitialised: a cursor is made for every lookup, and only levels
  // below depth_ are ever read.
  struct ElemRef {
    const char* page;
    Node* node;
    int index;
    bool IsLeaf() const;
    int Count() const;
  };

  // Entry found by the internal moves.
  struct Found {
    bool ok = false;
    std::string_view key;
    std::string_view value;
    uint32_t flags = 0;
  };

  explicit Cursor(cistern::Bucket* b) : bucket_(b) {}

  void AssertOpen() const;
  void Push(pgid_t id, bool last);
  Found seek(std::string_view key);
  void first();
  void last();
  Found next();
  void search(std::string_view key, pgid_t id);
  // A branch level's child for key, over a node's entries or a branch
  // page's elements: sets the level's index and returns the child's id.
  pgid_t searchNode(std::string_view key, ElemRef& r);
  pgid_t searchPage(std::string_view key, ElemRef& r);
  void nsearch(std::string_view key);
  Found keyValue() const;
  Node* node();
  static Item ToItem(const Found& f);

  cistern::Bucket* bucket_;
  ElemRef stack_[kMaxDepth];
  int depth_ = 0;
};

}  // namespace unicorv::hoard::cistern
