/*
 * Relays the events of an inner watch to a reader, passing the objects through a decorator on a
 * thread of its own. Run takes an event from the inner stream, decorates a copy of its object and
 * puts it into result_, from which the reader takes it. The stream ends when the inner one does,
 * after an error event, or through Stop.
 */
#include "server/registry/generic/registry/decorated_watcher.h"

#include <thread>

#include "machinery/api/errors/errors.h"
#include "machinery/runtime/object.h"

namespace unicorv::server::registry::generic::registry {

namespace watch = ::unicorv::machinery::watch;
namespace apierrors = ::unicorv::machinery::api::errors;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace runtime = ::unicorv::machinery::runtime;

namespace {

class DecoratedWatcher final : public watch::Interface {
 public:
  DecoratedWatcher(std::shared_ptr<watch::Interface> inner,
                   std::function<machinery::util::errors::Error(machinery::runtime::Object&)> decorator)
      : inner_(std::move(inner)), decorator_(std::move(decorator)), result_(0) {
    // Started in the constructor's body, when the members Run uses are all built.
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~DecoratedWatcher() override {
    // Stop must precede the join: it frees Run from both places where it can block, the inner Take
    // and the Put into result_.
    Stop();
    thread_.join();
  }

  watch::Queue<watch::Event>& ResultChan() override { return result_; }

  void Stop() override {
    thread_.request_stop();
    // A reader that stops reading must not keep the thread waiting.
    result_.Abandon();
    inner_->Stop();
  }

 private:
  void Run(std::stop_token stop) {
    // A stop request wakes a Take that waits on the inner stream. The inner watch can be stopped
    // several times: here, in Stop and at the end of Run.
    std::stop_callback on_stop(stop, [this] { inner_->Stop(); });
    while (!stop.stop_requested()) {
      std::optional<watch::Event> ev = inner_->ResultChan().Take();
      if (!ev) break;
      bool last = ev->type == watch::kError;
      if (ev->type == watch::kAdded || ev->type == watch::kModified || ev->type == watch::kDeleted) {
        if (ev->object) {
          // Event objects are shared by every watcher: the decorator changes a copy.
          ev->object = std::make_shared<runtime::Object>(*ev->object);
          if (machinery::util::errors::Error err = decorator_(*ev->object)) {
            metav1::Status s;
            s.Status_ = metav1::kStatusFailure;
            s.Message = err.Text();
            s.Reason = apierrors::kReasonInternalError;
            s.Code = 500;
            ev = watch::Event{std::string(watch::kError), runtime::MakeObject(std::move(s))};
            last = true;
          }
        }
      }
      // The error event is put before last ends the loop, so the reader still gets it.
      if (!result_.Put(std::move(*ev)) || last) break;
    }
    inner_->Stop();
    result_.Close();
  }

  std::shared_ptr<watch::Interface> inner_;
  std::function<machinery::util::errors::Error(machinery::runtime::Object&)> decorator_;
  watch::Queue<watch::Event> result_;
  std::jthread thread_;
};

}  // namespace

std::shared_ptr<watch::Interface> NewDecoratedWatcher(
    std::shared_ptr<watch::Interface> inner,
    std::function<machinery::util::errors::Error(machinery::runtime::Object&)> decorator) {
  return std::make_shared<DecoratedWatcher>(std::move(inner), std::move(decorator));
}

}  // namespace unicorv::server::registry::generic::registry
