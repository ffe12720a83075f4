// Something that runs work later, on a thread of its own choosing: what is
// posted runs in order, one at a time, never inside Post.
#pragma once

#include <functional>

namespace unicorv::base {

class Executor {
 public:
  virtual ~Executor() = default;
  virtual void Post(std::function<void()> f) = 0;
};

}  // namespace unicorv::base
