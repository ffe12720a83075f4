/*
 * Implements the pass-through transformer and the replaceable one. The replaceable one fetches its
 * current inner transformer once per call and forwards to it, so a call already under way finishes
 * with the transformer it started with.
 */
#include "server/storage/value/transformer.h"

namespace unicorv::server::storage::value {

namespace {
class Identity final : public Transformer {
 public:
  base::Result<FromStorageResult> TransformFromStorage(std::string_view data, const Context&) const override {
    return FromStorageResult{std::string(data), false};
  }
  base::Result<std::string> TransformToStorage(std::string_view data, const Context&) const override {
    return std::string(data);
  }
  base::Result<FromStorageResult> TakeFromStorage(std::string data, const Context&) const override {
    // Moving keeps the caller's buffer, where the view-based read has to copy.
    return FromStorageResult{std::move(data), false};
  }
};
}  // namespace

const TransformerPtr& IdentityTransformer() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const TransformerPtr* t = new TransformerPtr(std::make_shared<Identity>());
  return *t;
}

void MutableTransformer::Set(TransformerPtr inner) {
  base::WriterLock lock(mu_);
  inner_ = std::move(inner);
}

TransformerPtr MutableTransformer::Current() const {
  base::ReaderLock lock(mu_);
  // Returns a shared_ptr copy, which keeps the old transformer alive for its user after Set has
  // replaced it.
  return inner_;
}

// The inner transformer is taken under the lock and used outside it, so a
// slow transformation never holds up a Set.
base::Result<FromStorageResult> MutableTransformer::TransformFromStorage(std::string_view data,
                                                                         const Context& ctx) const {
  return Current()->TransformFromStorage(data, ctx);
}

base::Result<FromStorageResult> MutableTransformer::TakeFromStorage(std::string data, const Context& ctx) const {
  // Without this override the base version would go through TransformFromStorage, and an inner
  // identity would copy the bytes.
  return Current()->TakeFromStorage(std::move(data), ctx);
}

base::Result<std::string> MutableTransformer::TransformToStorage(std::string_view data, const Context& ctx) const {
  return Current()->TransformToStorage(data, ctx);
}

}  // namespace unicorv::server::storage::value
