// Sorting, shuffling and searching lists of texts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace unicorv::pkg::util::slice {

// Sorts in place in ascending byte order and returns the same list.
std::vector<std::string>& SortStrings(std::vector<std::string>& s);
// A new list: element i of the input at index p(i) of a random permutation p
// from the process-wide random source.
std::vector<std::string> ShuffleStrings(const std::vector<std::string>& s);
// Whether some element equals `s`, as it is or through `modifier`.
bool ContainsString(const std::vector<std::string>& list, std::string_view s,
                    const std::function<std::string(const std::string&)>& modifier = nullptr);

}  // namespace unicorv::pkg::util::slice
