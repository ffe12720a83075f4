/*
 * Formats label maps for the lookups' error messages.
 */
#include "client/listers/selecting.h"

namespace unicorv::client::listers {

std::string LabelMapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  // std::map iterates in key order, so equal maps print alike; an empty one gives "map[]".
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

}  // namespace unicorv::client::listers
