// A resource storage held in memory, for handler tests: the REST storage
// interfaces over a map from namespace/name to object, recording each call.
// Objects are stored and handed out as copies; resource versions count up
// from 1; create and update reject what a real store rejects (a taken name,
// a stale resource version, a missing object).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "machinery/api/errors/errors.h"
#include "machinery/watch/queue.h"
#include "server/registry/rest/rest.h"

namespace unicorv::server::endpoints::testing {

namespace rest = registry::rest;
using rest::Context;
using rest::Error;
using rest::ObjectPtr;
using rest::ObjectResult;
namespace metav1 = rest::metav1;
namespace metainternalversion = rest::metainternalversion;

// A watch a test feeds by hand.
class FakeWatch final : public machinery::watch::Interface {
 public:
  FakeWatch() : q_(100) {}
  machinery::watch::Queue<machinery::watch::Event>& ResultChan() override { return q_; }
  void Stop() override;
  bool stopped() const;
  // Waits (at most `d`) until Stop was called; whether it was.
  bool WaitStopped(std::chrono::milliseconds d = std::chrono::seconds(30)) const;

 private:
  mutable base::CondVar cv_;
  machinery::watch::Queue<machinery::watch::Event> q_;
  mutable base::Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
};

class FakeStorage final : public rest::StandardStorage {
 public:
  FakeStorage(machinery::api::errors::QualifiedResource resource, std::function<ObjectPtr()> make,
              std::function<ObjectPtr()> make_list);

  ObjectPtr New() const override { return make_(); }
  ObjectPtr NewList() const override { return make_list_(); }
  ObjectResult Get(const Context& ctx, const std::string& name, const metav1::GetOptions& options) const override;
  ObjectResult List(const Context& ctx, const metainternalversion::ListOptions* options) const override;
  ObjectResult Create(const Context& ctx, const ObjectPtr& object, bool include_uninitialized) const override;
  rest::UpdateResult Update(const Context& ctx, const std::string& name,
                            const rest::UpdatedObjectInfo& info) const override;
  rest::DeleteResult Delete(const Context& ctx, const std::string& name,
                            const metav1::DeleteOptions* options) const override;
  ObjectResult DeleteCollection(const Context& ctx, const metav1::DeleteOptions* options,
                                const metainternalversion::ListOptions* list_options) const override;
  std::pair<rest::WatchPtr, Error> Watch(const Context& ctx,
                                         const metainternalversion::ListOptions* options) const override;

  // Stores `obj` as it is (a fixture), with a fresh resource version.
  void Put(const std::string& ns, ObjectPtr obj);
  ObjectPtr Stored(const std::string& ns, const std::string& name) const;
  // Waits (at most `d`) until an object of that name is stored.
  bool WaitStored(const std::string& ns, const std::string& name,
                  std::chrono::milliseconds d = std::chrono::seconds(30)) const;

  // What was called, in order: "get ns/name", "list ns", "create ns/name" ...
  std::vector<std::string> Calls() const;
  std::shared_ptr<FakeWatch> last_watch() const;
  // Waits (at most `d`) for a watch to be opened; the last one, or null.
  std::shared_ptr<FakeWatch> WaitWatch(std::chrono::milliseconds d = std::chrono::seconds(30)) const;
  metainternalversion::ListOptions last_list_options() const;
  metav1::DeleteOptions last_delete_options() const;
  bool last_include_uninitialized() const;

  // Behaviour switches.
  bool create_on_update = false;
  bool delete_gracefully = false;  // deletes answer "not deleted at once"
  // Runs before each write, with its context (to delay it).
  std::function<void(const Context&)> before_write;
  // Runs in an update between computing the new object and storing it: a
  // concurrent writer.
  std::function<void()> after_read;
  // An update whose new object fails is asked once more with the stored
  // state, as a store does that tried a cached copy first.
  bool retry_failed_updates = false;
  // What each new watch holds from the start; with end_watches it is closed
  // after them, so serving ends once they are written.
  std::vector<machinery::watch::Event> watch_events;
  bool end_watches = false;

 private:
  Error NotFound(const std::string& name) const;
  void Record(std::string call) const;

  machinery::api::errors::QualifiedResource resource_;
  std::function<ObjectPtr()> make_, make_list_;
  mutable base::Mutex mu_;
  mutable base::CondVar stored_;  // an object was stored, or a watch opened
  mutable std::map<std::string, ObjectPtr> objects_ GUARDED_BY(mu_);  // "ns/name"
  mutable int64_t rv_ GUARDED_BY(mu_) = 0;
  mutable int64_t uid_ GUARDED_BY(mu_) = 0;
  mutable std::vector<std::string> calls_ GUARDED_BY(mu_);
  mutable std::shared_ptr<FakeWatch> last_watch_ GUARDED_BY(mu_);
  mutable metainternalversion::ListOptions last_list_options_ GUARDED_BY(mu_);
  mutable metav1::DeleteOptions last_delete_options_ GUARDED_BY(mu_);
  mutable bool last_include_uninitialized_ GUARDED_BY(mu_) = false;
};

}  // namespace unicorv::server::endpoints::testing
