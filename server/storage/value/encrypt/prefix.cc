/*
 * Picks a transformer by the prefix of the stored value. Reading tries the entries in order and
 * strips the prefix before handing the rest on; writing uses the first entry and puts its prefix
 * in front. The order of the list is therefore part of its meaning.
 */
#include "server/storage/value/encrypt/prefix.h"

#include <utility>

namespace unicorv::server::storage::value::encrypt {
namespace {

class PrefixTransformers final : public Transformer {
 public:
  PrefixTransformers(base::Status no_match, std::vector<PrefixTransformer> t)
      : no_match_(std::move(no_match)), transformers_(std::move(t)) {}

  base::Result<FromStorageResult> TransformFromStorage(std::string_view data, const Context& ctx) const override {
    for (size_t i = 0; i < transformers_.size(); ++i) {
      const PrefixTransformer& t = transformers_[i];
      if (!data.starts_with(t.Prefix)) continue;
      auto r = t.Transformer->TransformFromStorage(data.substr(t.Prefix.size()), ctx);
      // An empty prefix claims every value; a value it cannot read may still
      // belong to a later entry.
      if (t.Prefix.empty() && !r.ok()) continue;
      // A non-empty prefix names the owner of the value, so its error is final and no later entry
      // is tried.
      if (!r.ok()) return r.status();
      FromStorageResult out = std::move(*r);
      // Only the first entry writes, so a value read by a later one is marked stale. With prefixes
      // "a:" and "b:", the value "b:x" reaches the second as "x" and comes back stale.
      out.Stale = out.Stale || i != 0;
      return out;
    }
    return no_match_;
  }

  base::Result<std::string> TransformToStorage(std::string_view data, const Context& ctx) const override {
    if (transformers_.empty()) return no_match_;
    const PrefixTransformer& t = transformers_.front();
    auto r = t.Transformer->TransformToStorage(data, ctx);
    if (!r.ok()) return r.status();
    std::string out;
    out.reserve(t.Prefix.size() + r->size());
    out.append(t.Prefix).append(*r);
    return out;
  }

 private:
  const base::Status no_match_;
  const std::vector<PrefixTransformer> transformers_;
};

}  // namespace

TransformerPtr NewPrefixTransformers(base::Status no_match, std::vector<PrefixTransformer> transformers) {
  // An OK status could not report a missing match, so it is replaced by a real error.
  if (no_match.ok()) no_match = base::InvalidArgument(kNoMatchingTransformer);
  return std::make_shared<PrefixTransformers>(std::move(no_match), std::move(transformers));
}

}  // namespace unicorv::server::storage::value::encrypt
