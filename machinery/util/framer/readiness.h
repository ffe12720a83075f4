// Readers that can tell whether their next read would wait, for callers
// that gather what is there into one write. A reader offers it by deriving
// from both.
#pragma once

namespace unicorv::machinery::util::framer {

class ReadinessReporter {
 public:
  // More bytes (or the end) can be read without waiting.
  virtual bool Ready() = 0;

 protected:
  ~ReadinessReporter() = default;
};

}  // namespace unicorv::machinery::util::framer
