// Node: one page's worth of a B+tree in memory, made by a write transaction
// the first time an update touches that page. Changes are made to nodes; at
// commit nodes are rebalanced (under-filled ones merged), split into
// page-sized pieces and spilled bottom-up into newly allocated pages.
//
// Nodes live in their transaction's memory; keys and values are views either
// into the mapping (until dereference) or into transaction memory.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "hoard/cistern/page.h"

namespace unicorv::hoard::cistern {

class Bucket;

struct Inode {
  uint32_t flags = 0;
  pgid_t pgid = 0;
  std::string_view key;
  std::string_view value;
};

class Node {
 public:
  Bucket* bucket = nullptr;
  bool isLeaf = false;
  bool unbalanced = false;
  bool spilled = false;
  bool removed = false;  // taken out of its bucket's node cache by rebalance
  std::string_view key;
  pgid_t pgid = 0;
  Node* parent = nullptr;
  std::vector<Node*> children;
  std::vector<Inode> inodes;

  Node* root();
  int minKeys() const { return isLeaf ? 1 : 2; }
  size_t size() const;
  bool sizeLessThan(size_t v) const;
  Node* childAt(int index);
  int childIndex(const Node* child) const;
  Node* nextSibling();
  Node* prevSibling();
  void put(std::string_view oldKey, std::string_view newKey, std::string_view value, pgid_t pgid,
           uint32_t flags);
  void del(std::string_view key);
  void read(const char* page);
  void write(char* page) const;
  // Cuts the node into page-sized pieces (the first is the node itself).
  std::vector<Node*> split(size_t pageSize);
  // Where to cut the entries from `start` on: the number of them the first
  // piece keeps (at least 2, leaving at least 3) and that piece's size.
  size_t splitIndex(size_t start, size_t threshold, size_t* sz) const;
  base::Status spill();
  void rebalance();
  void removeChild(const Node* target);
  void dereference();
  void free();
};

}  // namespace unicorv::hoard::cistern
