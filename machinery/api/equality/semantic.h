// Semantic equality: the one process-wide set of equality rules for deep
// comparisons of API objects. Quantities compare by amount, times by
// instant (zone ignored), label and field selectors by their text.
//
// Thread safety: built on first use; read-only afterwards.
#pragma once

#include "machinery/conversion/equalities.h"

namespace unicorv::machinery::api::equality {

const conversion::Equalities& Semantic();

template <typename T>
bool DeepEqual(const T& a, const T& b) { return Semantic().DeepEqual(a, b); }
template <typename T>
bool DeepDerivative(const T& a, const T& b) { return Semantic().DeepDerivative(a, b); }

}  // namespace unicorv::machinery::api::equality
