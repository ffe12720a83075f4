// The parameter codec: option records to and from URL query values in any
// registered version, converting through the scheme where the requested
// version differs from the record's.
#pragma once

#include <memory>

#include "machinery/conversion/queryparams/convert.h"
#include "machinery/runtime/scheme.h"

namespace unicorv::machinery::runtime {

using QueryValues = conversion::queryparams::Values;

class ParameterCodec {
 public:
  virtual ~ParameterCodec() = default;
  // Fills `into` from query values of version `from`; no values leave it
  // unchanged.
  virtual base::Status DecodeParameters(const QueryValues& params, const GroupVersion& from, Object* into) const = 0;
  virtual base::Result<QueryValues> EncodeParameters(const ObjectPtr& obj, const GroupVersion& to) const = 0;
};

// REQUIRES: scheme outlives the codec.
std::unique_ptr<ParameterCodec> NewParameterCodec(const Scheme* scheme);

}  // namespace unicorv::machinery::runtime
