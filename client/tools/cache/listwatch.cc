/*
 * Turns list and watch options into REST requests, and waits for a sequence of conditions by
 * listing once and then watching. The list and watch closures share one request builder, so they
 * differ in the Watch flag and in how the request is sent. The wait opens a watch only for
 * conditions the list left unmet, starting at the list's resource version so that it continues
 * where the list ended.
 */
#include "client/tools/cache/listwatch.h"

#include "machinery/api/meta/accessor.h"
#include "machinery/apis/meta/v1/register.h"

namespace unicorv::client::tools::cache {

namespace {

rest::Request Build(const rest::RESTClient& client, const std::string& resource, const std::string& ns,
                    const machinery::fields::Selector& selector, const metav1::ListOptions& options) {
  rest::Request req = client.Get();
  req.Namespace(ns).Resource(resource).VersionedParams(runtime::MakeObject(options), metav1::ParameterCodec());
  req.FieldsSelectorParam(&selector);
  return req;
}

}  // namespace

std::shared_ptr<ListWatch> NewListWatchFromClient(std::shared_ptr<const rest::RESTClient> client, std::string resource,
                                                  std::string ns, machinery::fields::Selector field_selector) {
  // Both closures hold this one selector by pointer, along with their own copies of the client
  // pointer, resource and namespace, so the ListWatch stays usable after the caller drops its
  // client.
  auto sel = std::make_shared<const machinery::fields::Selector>(std::move(field_selector));
  ListFunc list = [=](const metav1::ListOptions& options) -> std::pair<runtime::ObjectPtr, Error> {
    return Build(*client, resource, ns, *sel, options).Do().Get();
  };
  WatchFunc watch = [=](const metav1::ListOptions& options) {
    // The caller's options are const, so the flag is set on a copy; callers need not set Watch
    // themselves.
    metav1::ListOptions o = options;
    o.Watch = true;
    return Build(*client, resource, ns, *sel, o).Watch();
  };
  return std::make_shared<ListWatch>(std::move(list), std::move(watch));
}

machinery::watch::UntilResult ListWatchUntil(std::chrono::nanoseconds timeout, ListerWatcher& lw,
                                             const std::vector<machinery::watch::ConditionFunc>& conditions) {
  namespace meta = ::unicorv::machinery::api::meta;
  machinery::watch::UntilResult out;
  if (conditions.empty()) return out;
  auto [list, err] = lw.List(metav1::ListOptions{});
  if (err) {
    out.status = err.ToStatus();
    return out;
  }
  if (list == nullptr) {
    out.status = base::Internal("list returned no object");
    return out;
  }
  auto items = meta::ExtractList(*list);
  if (!items.ok()) {
    out.status = items.status();
    return out;
  }
  // Conditions are a sequence: the first one the items leave unmet, and all
  // after it, are left to the watch.
  size_t met = 0, next = 0;
  // `next` is not reset between conditions. With items a, b and conditions "is b", "is a", the
  // first is met at b; the second is tested against b alone, fails, and goes to the watch.
  for (; met < conditions.size(); ++met) {
    bool done = false;
    if (out.last) {
      // The event that met the previous condition is offered to this one before another item is
      // taken, so one item can meet several conditions.
      auto r = conditions[met](*out.last);
      if (!r.ok()) {
        out.status = r.status();
        return out;
      }
      done = *r;
    }
    while (!done && next < items->size()) {
      out.last = machinery::watch::Event{std::string(machinery::watch::kAdded), (*items)[next++]};
      auto r = conditions[met](*out.last);
      if (!r.ok()) {
        out.status = r.status();
        return out;
      }
      done = *r;
    }
    if (!done) break;
  }
  if (met == conditions.size()) return out;
  // Read only once a watch is needed: a list that meets every condition never has to supply a
  // version.
  auto lv = meta::ListAccessor(*list);
  if (!lv.ok()) {
    out.status = lv.status();
    return out;
  }
  metav1::ListOptions o;
  o.ResourceVersion = lv->ResourceVersion();
  auto [w, werr] = lw.Watch(o);
  if (werr) {
    out.status = werr.ToStatus();
    return out;
  }
  std::vector<machinery::watch::ConditionFunc> rest(conditions.begin() + met, conditions.end());
  // `timeout` goes to this wait alone; the List and Watch calls above are not given it.
  return machinery::watch::Until(timeout, *w, rest);
}

}  // namespace unicorv::client::tools::cache
