/*
 * Closing the queue in the constructor makes a reader's first Take return nullopt instead of
 * waiting, which leaves Stop nothing to do.
 */
#include "machinery/watch/watch.h"

namespace unicorv::machinery::watch {
namespace {

class EmptyWatch : public Interface {
 public:
  EmptyWatch() { result_.Close(); }
  Queue<Event>& ResultChan() override { return result_; }
  void Stop() override {}

 private:
  Queue<Event> result_{0};
};

}  // namespace

std::shared_ptr<Interface> NewEmptyWatch() { return std::make_shared<EmptyWatch>(); }

}  // namespace unicorv::machinery::watch
