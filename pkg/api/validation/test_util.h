// Shared by the tests of this folder: errors as the texts clients see.
#pragma once

#include <string>
#include <vector>

#include "machinery/util/validation/field/field.h"

namespace unicorv::pkg::api::validation::testing {

// "path: Type text: value: detail" per error, in order.
inline std::vector<std::string> Texts(const machinery::util::validation::field::ErrorList& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.String());
  return out;
}

}  // namespace unicorv::pkg::api::validation::testing
