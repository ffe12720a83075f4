/*
 * Each function edits a copy made by value, so the caller's map or selector stays as it was.
 */
#include "pkg/util/labels/labels.h"

namespace unicorv::pkg::util::labels {

LabelMap CloneAndAddLabel(const LabelMap& labels, const std::string& key, const std::string& value) {
  LabelMap out = labels;
  // A key already present gets the new value: app=db with app=web added becomes app=web.
  if (!key.empty()) out[key] = value;
  return out;
}

LabelMap CloneAndRemoveLabel(const LabelMap& labels, const std::string& key) {
  LabelMap out = labels;
  // Erasing an absent key changes nothing.
  if (!key.empty()) out.erase(key);
  return out;
}

machinery::apis::meta::v1::LabelSelector CloneSelectorAndAddLabel(
    const machinery::apis::meta::v1::LabelSelector& selector, const std::string& key, const std::string& value) {
  // Records are values: the copy owns its own maps and lists.
  machinery::apis::meta::v1::LabelSelector out = selector;
  if (!key.empty()) out.MatchLabels[key] = value;
  return out;
}

}  // namespace unicorv::pkg::util::labels
