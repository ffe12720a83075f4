// Bridges between the LabelSelector record and the other forms of a label
// query (parsed selectors, plain label maps, selector text), and the group
// versions of a discovery document.
//
// An absent selector (nullptr) matches nothing; a present selector with no
// conditions matches everything.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/labels/labels.h"

namespace unicorv::machinery::apis::meta::v1 {

base::Result<labels::Selector> LabelSelectorAsSelector(const LabelSelector* ps);

// The map, or the map built so far beside the error.
struct LabelMapResult {
  std::optional<std::map<std::string, std::string>> map;  // absent for an absent selector
  base::Status status;
};
LabelMapResult LabelSelectorAsMap(const LabelSelector* ps);

base::Result<LabelSelector> ParseToLabelSelector(std::string_view selector);

// The selector's text, "<none>" when it is empty and "<error>" when it does not
// convert.
std::string FormatLabelSelector(const LabelSelector* ps);

// Every groupVersion of every group, in order.
std::vector<std::string> ExtractGroupVersions(const APIGroupList& l);

}  // namespace unicorv::machinery::apis::meta::v1
