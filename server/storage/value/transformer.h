// Value transformers: every value the API server writes to the store, and
// every value it reads back, passes through one. The transformer turns the
// codec's bytes into the stored bytes and back (by default unchanged; the
// encrypting transformers live in value/encrypt).
//
// Thread safety: transformers are shared by every request and watch thread;
// implementations must be safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/status.h"

namespace unicorv::server::storage::value {

// Where a value lives; its authenticated data binds a value to its place
// (the store and its watcher pass the object's full store key).
class Context {
 public:
  virtual ~Context() = default;
  virtual std::string_view AuthenticatedData() const = 0;
};

// A context whose authenticated data is text the caller keeps alive for
// the transformation (the store key of an answer being read).
class KeyContext final : public Context {
 public:
  explicit KeyContext(std::string_view key) : key_(key) {}
  std::string_view AuthenticatedData() const override { return key_; }

 private:
  std::string_view key_;
};

// A context whose authenticated data is a fixed text (the store key).
class DefaultContext final : public Context {
 public:
  explicit DefaultContext(std::string data) : data_(std::move(data)) {}
  std::string_view AuthenticatedData() const override { return data_; }

 private:
  std::string data_;
};

struct FromStorageResult {
  std::string Data;
  // Read through a provider or key other than the one now used for writing:
  // the caller should rewrite the value even when the object is unchanged.
  bool Stale = false;
};

class Transformer {
 public:
  virtual ~Transformer() = default;
  virtual base::Result<FromStorageResult> TransformFromStorage(std::string_view data, const Context& ctx) const = 0;
  virtual base::Result<std::string> TransformToStorage(std::string_view data, const Context& ctx) const = 0;
  // TransformFromStorage of bytes the caller gives up: what returns them
  // unchanged hands them on instead of copying them.
  virtual base::Result<FromStorageResult> TakeFromStorage(std::string data, const Context& ctx) const {
    return TransformFromStorage(data, ctx);
  }
};
using TransformerPtr = std::shared_ptr<const Transformer>;

// Returns every value unchanged, never stale.
const TransformerPtr& IdentityTransformer();

// A transformer whose inner transformer can be replaced while in use.
class MutableTransformer final : public Transformer {
 public:
  explicit MutableTransformer(TransformerPtr inner) : inner_(std::move(inner)) {}
  void Set(TransformerPtr inner);
  base::Result<FromStorageResult> TransformFromStorage(std::string_view data, const Context& ctx) const override;
  base::Result<std::string> TransformToStorage(std::string_view data, const Context& ctx) const override;
  base::Result<FromStorageResult> TakeFromStorage(std::string data, const Context& ctx) const override;

 private:
  TransformerPtr Current() const;
  mutable base::SharedMutex mu_;
  TransformerPtr inner_ GUARDED_BY(mu_);
};

}  // namespace unicorv::server::storage::value
