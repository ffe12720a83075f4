#include "client/tools/cache/listwatch.h"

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
  auto sel = std::make_shared<const machinery::fields::Selector>(std::move(field_selector));
  ListFunc list = [=](const metav1::ListOptions& options) -> std::pair<runtime::ObjectPtr, Error> {
    return Build(*client, resource, ns, *sel, options).Do().Get();
  };
  WatchFunc watch = [=](const metav1::ListOptions& options) {
    metav1::ListOptions o = options;
    o.Watch = true;
    return Build(*client, resource, ns, *sel, o).Watch();
  };
  return std::make_shared<ListWatch>(std::move(list), std::move(watch));
}

}  // namespace unicorv::client::tools::cache
