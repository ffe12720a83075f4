/*
 * Builds a predicate that owns both sets and judges a request by its parsed info alone.
 */
#include "server/server/filters/longrunning.h"

namespace unicorv::server::server::filters {

LongRunningRequestCheck BasicLongRunningRequestCheck(std::set<std::string> verbs, std::set<std::string> subresources) {
  return [verbs = std::move(verbs), subresources = std::move(subresources)](
             const base::http::ServerRequest&, const endpoints::request::RequestInfo& info) {
    // A verb match counts for non-resource requests too, so it comes before the IsResourceRequest
    // test.
    if (verbs.contains(info.Verb)) return true;
    return info.IsResourceRequest && subresources.contains(info.Subresource);
  };
}

}  // namespace unicorv::server::server::filters
