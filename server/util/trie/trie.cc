/*
 * Stores words as paths of bytes from a root node and finds the shortest one that begins a text by
 * walking until the first node marked as a word's end.
 */
#include "server/util/trie/trie.h"

namespace unicorv::server::util::trie {

Trie::Trie(const std::vector<std::string>& words) {
  for (const auto& w : words) Add(w);
}

void Trie::Add(std::string_view word) {
  Node* n = &root_;
  for (unsigned char c : word) {
    auto& child = n->children[c];
    if (!child) child = std::make_unique<Node>();
    n = child.get();
  }
  n->word_tail = true;
  n->word = std::string(word);
}

std::optional<std::string> Trie::GetPrefix(std::string_view text) const {
  // An empty stored word marks the root itself, which the loop below never tests.
  if (root_.word_tail) return root_.word;
  const Node* n = &root_;
  for (unsigned char c : text) {
    auto it = n->children.find(c);
    if (it == n->children.end()) return std::nullopt;
    n = it->second.get();
    if (n->word_tail) return n->word;
  }
  return std::nullopt;
}

}  // namespace unicorv::server::util::trie
