// Where text audit lines go (the log backend, the legacy audit filter):
// each Write call's bytes go out together; writers take concurrent calls.
#pragma once

#include <string_view>

#include "base/status.h"

namespace unicorv::server::audit {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Status Write(std::string_view data) = 0;
};

}  // namespace unicorv::server::audit
