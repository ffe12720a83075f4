/*
 * Wraps a getter of REST options so that every lookup goes to the inner getter first and its
 * result is then adjusted: the decorator is replaced by the undecorated one, and the resource
 * prefix too if one was given. Errors pass through unchanged.
 */
#include "pkg/registry/extensions/thirdpartyresourcedata/getter.h"

#include "server/registry/generic/storage_decorator.h"

namespace unicorv::pkg::registry::extensions::thirdpartyresourcedata {

namespace {

class Undecorated final : public generic::RESTOptionsGetter {
 public:
  Undecorated(Getter inner, std::optional<std::string> prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  base::Result<generic::RESTOptions> GetRESTOptions(const machinery::runtime::schema::GroupResource& gr) const override {
    auto opts = inner_->GetRESTOptions(gr);
    if (!opts.ok()) return opts;
    opts->Decorator = generic::UndecoratedStorage;
    // Presence decides, not content: an empty string would still replace the prefix.
    if (prefix_) opts->ResourcePrefix = *prefix_;
    return opts;
  }

 private:
  Getter inner_;
  std::optional<std::string> prefix_;
};

}  // namespace

Getter UndecoratedGetter(Getter getter, std::optional<std::string> resource_prefix) {
  return std::make_shared<Undecorated>(std::move(getter), std::move(resource_prefix));
}

}  // namespace unicorv::pkg::registry::extensions::thirdpartyresourcedata
