// Bucket: a named, ordered collection of key/value pairs kept as a B+tree of
// its own; buckets nest. Handles are owned by their transaction and are valid
// until it ends.
//
// Thread safety: a handle belongs to one transaction, used by one thread at a
// time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/status.h"
#include "hoard/cistern/cursor.h"
#include "hoard/cistern/page.h"
#include "hoard/cistern/pagemap.h"

namespace unicorv::hoard::cistern {

class Tx;
class Node;

struct BucketStats {
  int64_t BranchPageN = 0;
  int64_t BranchOverflowN = 0;
  int64_t LeafPageN = 0;
  int64_t LeafOverflowN = 0;
  int64_t KeyN = 0;
  int64_t Depth = 0;
  int64_t BranchAlloc = 0;
  int64_t BranchInuse = 0;
  int64_t LeafAlloc = 0;
  int64_t LeafInuse = 0;
  int64_t BucketN = 0;
  int64_t InlineBucketN = 0;
  int64_t InlineBucketInuse = 0;

  // Adds every field of other, except Depth, which becomes the larger.
  void Add(const BucketStats& other);
};

// Called for every entry in key order; `value` is absent for a nested bucket.
// A non-OK result stops the walk and is returned.
using ForEachFn = std::function<base::Status(std::string_view key, std::optional<std::string_view> value)>;

class Bucket {
 public:
  cistern::Tx* Tx() const { return tx_; }
  pgid_t Root() const { return header_.root; }
  bool Writable() const;

  // A new cursor on this bucket.
  cistern::Cursor Cursor();

  // Opens the nested bucket `name` (a Bucket handle cannot have a member named
  // Bucket in C++); nullptr when there is none or the name holds a plain value.
  // Every call for one name in one transaction returns the same handle.
  cistern::Bucket* Child(std::string_view name);
  // Creates an empty nested bucket. Errors: TxClosedError, TxNotWritableError,
  // BucketNameRequiredError, BucketExistsError, IncompatibleValueError.
  base::Result<cistern::Bucket*> CreateBucket(std::string_view name);
  // As CreateBucket, but an existing bucket is opened instead.
  base::Result<cistern::Bucket*> CreateBucketIfNotExists(std::string_view name);
  // Deletes a nested bucket and everything under it. Errors: TxClosedError,
  // TxNotWritableError, BucketNotFoundError, IncompatibleValueError,
  // "delete bucket: ..." for a nested failure.
  base::Status DeleteBucket(std::string_view name);

  // The value of a plain entry; absent for a missing key or a nested bucket.
  // The view is valid until the transaction ends.
  std::optional<std::string_view> Get(std::string_view key);
  // Inserts or replaces a plain entry. Key and value are copied, so the
  // caller's buffers may change right after the call. Errors: TxClosedError,
  // TxNotWritableError, KeyRequiredError, KeyTooLargeError,
  // ValueTooLargeError, IncompatibleValueError.
  base::Status Put(std::string_view key, std::string_view value);
  // Removes a plain entry; a missing key is success. Errors: TxClosedError,
  // TxNotWritableError, IncompatibleValueError.
  base::Status Delete(std::string_view key);
  // Increments the sequence and returns it (1 for a new bucket).
  base::Result<uint64_t> NextSequence();
  // Calls fn for every entry in key order. TxClosedError when ended.
  base::Status ForEach(const ForEachFn& fn);
  // Statistics of the stored pages (changes still in nodes are not counted).
  BucketStats Stats();

  // How full spill makes the first pieces when it cuts this bucket's nodes;
  // 0.5 on every new handle, not stored.
  double FillPercent = 0.5;

 private:
  friend class Tx;
  friend class Cursor;
  friend class Node;
  friend class DB;

  explicit Bucket(cistern::Tx* tx);

  // A page view or a node for a page id.
  struct PageOrNode {
    const char* page = nullptr;
    Node* node = nullptr;
  };

  cistern::Bucket* openBucket(std::string_view value);
  PageOrNode pageNode(pgid_t id);
  Node* node(pgid_t id, Node* parent);
  base::Status spill();
  void rebalance();
  bool inlineable() const;
  std::string_view write();  // stored form, in transaction memory
  void free();
  void dereference();
  void forEachPage(const std::function<void(const char* page, int depth)>& fn);
  void forEachPageNode(const std::function<void(const char* page, Node* node, int depth)>& fn);
  void forEachPageNodeAt(pgid_t id, int depth,
                         const std::function<void(const char* page, Node* node, int depth)>& fn);
  base::Status CheckOpenWritable() const;

  BucketHeader header_;
  cistern::Tx* tx_;
  std::map<std::string, cistern::Bucket*, std::less<>> buckets_;  // opened nested buckets
  const char* page_ = nullptr;  // inline bucket's page image
  Node* root_node_ = nullptr;
  PageMap<Node> nodes_;  // write transactions only
};

}  // namespace unicorv::hoard::cistern
