// Copies of label maps and label selectors with one label added or removed.
// The inputs are never changed; an empty key gives the input back as it is.
#pragma once

#include <map>
#include <string>

#include "machinery/apis/meta/v1/types.h"

namespace unicorv::pkg::util::labels {

using LabelMap = std::map<std::string, std::string>;

LabelMap CloneAndAddLabel(const LabelMap& labels, const std::string& key, const std::string& value);
LabelMap CloneAndRemoveLabel(const LabelMap& labels, const std::string& key);
// The selector with the label added to its match labels; its expressions
// are independent copies.
machinery::apis::meta::v1::LabelSelector CloneSelectorAndAddLabel(
    const machinery::apis::meta::v1::LabelSelector& selector, const std::string& key, const std::string& value);

}  // namespace unicorv::pkg::util::labels
