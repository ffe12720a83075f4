// A debugging aid for code that changes objects the informer cache shares:
// with CORV_CACHE_MUTATION_DETECTOR switched on, every stored object is
// copied when stored and compared with its copy once a second; the first
// pass that finds a difference prints it and ends the process. Off (the
// default), the detector does nothing.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "client/tools/cache/item.h"

namespace unicorv::client::tools::cache {

class CacheMutationDetector {
 public:
  virtual ~CacheMutationDetector() = default;
  virtual void AddObject(const Item& obj) = 0;
  // Starts the comparison thread, which ends with `stop` or the detector.
  virtual void Run(std::stop_token stop) = 0;
};

// CORV_CACHE_MUTATION_DETECTOR, read once: on for "1", "t", "T", "TRUE",
// "true", "True"; anything else, empty or unset is off.
bool MutationDetectionEnabled();
// The same rule for one value of the variable (null: unset).
bool MutationDetectionSwitch(const char* value);

// `name`: the informer's object type. `failure`: called with the message
// instead of ending the process (tests); `period`: between two passes.
std::unique_ptr<CacheMutationDetector> NewCacheMutationDetector(
    std::string name, std::function<void(const std::string&)> failure = {},
    std::chrono::milliseconds period = std::chrono::seconds(1));
// The detector an informer gets: the real one when switched on.
std::unique_ptr<CacheMutationDetector> DetectorForInformer(std::string name);

}  // namespace unicorv::client::tools::cache
