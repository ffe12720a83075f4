// The store's shared reads: what List and Get answer, except that a list
// the watch cache serves, and a get whose answer the cache holds, hand out
// the cached objects instead of copies.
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
  out.Shared = shared.Shared;
  out.Items = std::move(shared.Items);
  return {std::move(out), Error()};
}

std::pair<rest::SharedGet, Error> Store::GetShared(const Context& ctx, const std::string& name) const {
  auto* cacher = dynamic_cast<storage::cacher::Cacher*>(Storage.get());
  if (cacher == nullptr || Decorator) {
    auto [obj, err] = Get(ctx, name, {});
    return {rest::SharedGet{.Object = std::move(obj)}, err};
  }
  auto [key, key_err] = KeyFunc(ctx, name);
  if (key_err) return {{}, key_err};
  // The object of its own is made only when the cache's is not the answer.
  rest::SharedGet out;
  if (Error err = cacher->GetShared(ctx, key, NewFunc, &out.Object, &out.Item)) {
    return {{}, InterpretGetError(err, QualifiedResource, name)};
  }
  if (out.Item.Object) out.Object = nullptr;
  return {std::move(out), Error()};
}

bool Store::WhenFresh(const std::string& resource_version, std::function<void(Error)> then) const {
  auto* cacher = dynamic_cast<storage::cacher::Cacher*>(Storage.get());
  return cacher != nullptr && cacher->WhenFresh(resource_version, std::move(then));
}

}  // namespace unicorv::server::registry::generic::registry
