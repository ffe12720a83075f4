// The errors of the template engine. Each failure carries one of these
// kinds; the message is the precise text ("unclosed action", "x is not
// found", ...).
#pragma once

#include "base/status.h"

namespace unicorv::client::util::jsonpath {

// The template does not parse.
inline constexpr base::ErrorKind kErrParse{base::Code::kInvalidArgument, "invalid jsonpath template"};
// Execution without a successfully parsed template.
inline constexpr base::ErrorKind kErrIncomplete{base::Code::kFailedPrecondition, "incomplete jsonpath template"};
// A field step found nothing and missing keys are not allowed.
inline constexpr base::ErrorKind kErrNotFound{base::Code::kNotFound, "not found"};
// Any other failure of a step over the data.
inline constexpr base::ErrorKind kErrEvaluate{base::Code::kInvalidArgument, "jsonpath evaluation failed"};

// The comparison errors, each one value made once.
inline constexpr base::ErrorKind kErrBadComparisonType{base::Code::kInvalidArgument, "invalid type for comparison"};
inline constexpr base::ErrorKind kErrNoComparison{base::Code::kInvalidArgument, "missing argument for comparison"};
inline constexpr base::ErrorKind kErrBadComparison{base::Code::kInvalidArgument, "incompatible types for comparison"};
inline const base::Status& ErrBadComparisonType() { return base::Sentinel<kErrBadComparisonType>(); }
inline const base::Status& ErrNoComparison() { return base::Sentinel<kErrNoComparison>(); }
inline const base::Status& ErrBadComparison() { return base::Sentinel<kErrBadComparison>(); }

}  // namespace unicorv::client::util::jsonpath
