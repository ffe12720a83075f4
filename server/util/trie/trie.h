// A byte-wise prefix trie of words: which stored word, if any, begins a
// text. Used for the OpenAPI builder's ignored path prefixes and for
// filtering a document's paths by prefix.
//
// Thread safety: built once, then read by any number of threads.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace unicorv::server::util::trie {

class Trie {
 public:
  Trie() = default;
  explicit Trie(const std::vector<std::string>& words);

  void Add(std::string_view word);
  // Whether some stored word is a prefix of `text`.
  bool HasPrefix(std::string_view text) const { return GetPrefix(text).has_value(); }
  // The shortest stored word that is a prefix of `text`.
  std::optional<std::string> GetPrefix(std::string_view text) const;

 private:
  struct Node {
    std::map<unsigned char, std::unique_ptr<Node>> children;
    bool word_tail = false;
    std::string word;
  };
  Node root_;
};

}  // namespace unicorv::server::util::trie
