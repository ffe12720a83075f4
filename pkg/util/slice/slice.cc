/*
 * Small helpers over string lists; only SortStrings changes its argument.
 */
#include "pkg/util/slice/slice.h"

#include <algorithm>

#include "machinery/util/rand/rand.h"

namespace unicorv::pkg::util::slice {

std::vector<std::string>& SortStrings(std::vector<std::string>& s) {
  std::sort(s.begin(), s.end());
  return s;
}

std::vector<std::string> ShuffleStrings(const std::vector<std::string>& s) {
  std::vector<std::string> out(s.size());
  std::vector<int64_t> perm = machinery::util::rand::Perm(static_cast<int64_t>(s.size()));
  // With perm {2, 0, 1}, {"a", "b", "c"} becomes {"b", "c", "a"}.
  for (size_t i = 0; i < s.size(); ++i) out[static_cast<size_t>(perm[i])] = s[i];
  return out;
}

bool ContainsString(const std::vector<std::string>& list, std::string_view s,
                    const std::function<std::string(const std::string&)>& modifier) {
  for (const std::string& item : list) {
    if (item == s) return true;
    // Only the element is modified, not `s`: a lower-casing modifier finds "foo" in {"Foo"}, but
    // not "FOO".
    if (modifier && modifier(item) == s) return true;
  }
  return false;
}

}  // namespace unicorv::pkg::util::slice
