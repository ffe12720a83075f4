// The store's lists with shared items: what List answers, except that a
// list the watch cache serves hands out the cached objects instead of
// copies in the list.
#include "server/registry/generic/registry/store.h"
#include "server/registry/generic/errors.h"
#include "server/storage/cacher/cacher.h"

namespace unicorv::server::registry::generic::registry {

std::pair<rest::SharedList, Error> Store::ListShared(const Context& ctx,
                                                     const metainternalversion::ListOptions* options) const {
  const storage::SelectionPredicate pred = OptionsPredicate(options);
  auto* cacher = dynamic_cast<storage::cacher::Cacher*>(Storage.get());
  // A decorator may change each item; a single name is read by key.
  if (cacher == nullptr || Decorator || pred.MatchesSingle().second) {
    auto [list, err] = List(ctx, options);
    return {rest::SharedList{.List = std::move(list)}, err};
  }
  const std::string version = options ? options->ResourceVersion : "";
  rest::SharedList out{.List = NewListFunc()};
  storage::cacher::Cacher::SharedItems shared;
  if (Error err = cacher->ListShared(ctx, KeyRootFunc(ctx), version, pred, out.List, &shared)) {
    return {{}, InterpretListError(err, QualifiedResource)};
  }
  out.Shared = shared.FromCache;
  out.Items = std::move(shared.Items);
  return {std::move(out), {}};
}

}  // namespace unicorv::server::registry::generic::registry
