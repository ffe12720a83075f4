// The two calls a reflector knows its server by: list and watch, each taking
// list options. NewListWatchFromClient builds them over a REST client for one
// resource, namespace and field selector.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/status.h"
#include "client/rest/client.h"
#include "client/rest/request.h"
#include "client/tools/cache/item.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/fields/fields.h"
#include "machinery/runtime/object.h"
#include "machinery/util/errors/errors.h"
#include "machinery/watch/until.h"
#include "machinery/watch/watch.h"

namespace unicorv::client::tools::cache {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using Error = ::unicorv::machinery::util::errors::Error;
using WatchPtr = std::shared_ptr<machinery::watch::Interface>;

using ListFunc = std::function<std::pair<runtime::ObjectPtr, Error>(const metav1::ListOptions&)>;
using WatchFunc = std::function<std::pair<WatchPtr, Error>(const metav1::ListOptions&)>;

class ListerWatcher {
 public:
  virtual ~ListerWatcher() = default;
  virtual std::pair<runtime::ObjectPtr, Error> List(const metav1::ListOptions& options) = 0;
  virtual std::pair<WatchPtr, Error> Watch(const metav1::ListOptions& options) = 0;
};

struct ListWatch final : ListerWatcher {
  ListWatch(ListFunc l, WatchFunc w) : list_func(std::move(l)), watch_func(std::move(w)) {}
  std::pair<runtime::ObjectPtr, Error> List(const metav1::ListOptions& options) override { return list_func(options); }
  std::pair<WatchPtr, Error> Watch(const metav1::ListOptions& options) override { return watch_func(options); }
  ListFunc list_func;
  WatchFunc watch_func;
};

// Lists with GET <namespace>/<resource>?<options>&fieldSelector=...; watches
// the same with watch=true.
std::shared_ptr<ListWatch> NewListWatchFromClient(std::shared_ptr<const rest::RESTClient> client, std::string resource,
                                                  std::string ns, machinery::fields::Selector field_selector);

// Lists (no resource version), tests the conditions in order against the
// listed items as "ADDED" events, and watches from the list's version for the
// first condition the items did not meet and every one after it. Returns the
// last event looked at.
machinery::watch::UntilResult ListWatchUntil(std::chrono::nanoseconds timeout, ListerWatcher& lw,
                                             const std::vector<machinery::watch::ConditionFunc>& conditions);

}  // namespace unicorv::client::tools::cache
