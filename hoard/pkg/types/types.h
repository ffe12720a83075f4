// Small value types of the store's peer layer: member and cluster
// identifiers, lists of member URLs, the name-to-URLs map of the
// initial-cluster setting ("name=url,name=url") and a plain string set.
//
// Thread safety: none of these lock; a value belongs to whoever holds it.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/status.h"
#include "hoard/pkg/types/url.h"

namespace unicorv::hoard::types {

// A member or cluster identifier. Text form: lower-case hexadecimal without
// prefix or leading zeros ("0" for zero).
struct ID {
  uint64_t value = 0;

  constexpr ID() = default;
  constexpr explicit ID(uint64_t v) : value(v) {}
  std::string String() const;
  auto operator<=>(const ID&) const = default;
};

// Reads base-16 digits of either case: no prefix, sign or spaces; at most 64
// bits.
base::Result<ID> IDFromString(std::string_view s);

using IDSlice = std::vector<ID>;
using Uint64Slice = std::vector<uint64_t>;
// Ascending, as unsigned integers.
void Sort(IDSlice& ids);
void Sort(Uint64Slice& values);

// A list of member URLs. One made by NewURLs is not empty, has schemes
// http, https, unix or unixs, host:port hosts and no paths, and is sorted by
// text form.
class URLs {
 public:
  URLs() = default;
  explicit URLs(std::vector<URL> urls) : urls_(std::move(urls)) {}

  // Text forms in list order joined by ",".
  std::string String() const;
  std::vector<std::string> StringSlice() const;
  // Sorts by text form, byte-wise ascending.
  void Sort();
  size_t Len() const { return urls_.size(); }
  bool Less(size_t i, size_t j) const { return urls_[i].String() < urls_[j].String(); }
  void Swap(size_t i, size_t j) { std::swap(urls_[i], urls_[j]); }

  const std::vector<URL>& Items() const { return urls_; }
  std::vector<URL>& Items() { return urls_; }
  auto begin() const { return urls_.begin(); }
  auto end() const { return urls_.end(); }
  bool operator==(const URLs&) const = default;

 private:
  std::vector<URL> urls_;
};

// Trims, parses and checks each text, then sorts.
base::Result<URLs> NewURLs(const std::vector<std::string>& texts);

// Member name to that member's URLs.
class URLsMap {
 public:
  URLsMap() = default;

  // "name=url" pairs of every URL, sorted as whole texts, joined by ",".
  std::string String() const;
  // Every URL's text form, sorted.
  std::vector<std::string> URLs() const;
  size_t Len() const { return map_.size(); }

  const std::map<std::string, types::URLs>& Items() const { return map_; }
  std::map<std::string, types::URLs>& Items() { return map_; }
  bool operator==(const URLsMap&) const = default;

 private:
  std::map<std::string, types::URLs> map_;
};

// Parses "name=url,name=url"; a name may repeat. An empty text gives an
// empty map.
base::Result<URLsMap> NewURLsMap(std::string_view text);

// A set of strings.
class Set {
 public:
  virtual ~Set() = default;
  virtual void Add(const std::string& v) = 0;
  virtual bool Contains(const std::string& v) const = 0;
  virtual std::unique_ptr<Set> Copy() const = 0;
  virtual bool Equals(const Set& other) const = 0;
  virtual size_t Length() const = 0;
  virtual void Remove(const std::string& v) = 0;
  // A copy of this set without the members of `other`.
  virtual std::unique_ptr<Set> Sub(const Set& other) const = 0;
  // Every member once, in no particular order.
  virtual std::vector<std::string> Values() const = 0;
};

// The hash-set implementation; callers that share one guard it themselves.
class UnsafeSet final : public Set {
 public:
  UnsafeSet() = default;
  explicit UnsafeSet(const std::vector<std::string>& values) : m_(values.begin(), values.end()) {}

  void Add(const std::string& v) override { m_.insert(v); }
  bool Contains(const std::string& v) const override { return m_.count(v) > 0; }
  bool ContainsAll(const std::vector<std::string>& values) const;
  std::unique_ptr<Set> Copy() const override { return std::make_unique<UnsafeSet>(*this); }
  bool Equals(const Set& other) const override;
  size_t Length() const override { return m_.size(); }
  void Remove(const std::string& v) override { m_.erase(v); }
  std::unique_ptr<Set> Sub(const Set& other) const override;
  std::vector<std::string> Values() const override { return {m_.begin(), m_.end()}; }

 private:
  std::unordered_set<std::string> m_;
};

std::unique_ptr<UnsafeSet> NewUnsafeSet(const std::vector<std::string>& values = {});

}  // namespace unicorv::hoard::types
