// The encodings of one cached object, one per form (serializer, media type,
// version) a reader asked for, so that lists served from memory encode each
// object once per form instead of once per request. The object never changes
// once cached; a change of the key stores a new object with an empty set, so
// an encoding is never older than the object it was made from.
//
// Bounded: at most kMaxForms forms are kept; a further form is encoded for
// the caller each time and not kept.
//
// Thread safety: every operation may be called from any thread; two callers
// asking for one form at once may both encode, and the first kept wins. A
// kept form is never replaced, so readers find it without the lock (a list
// reads 10,000 of them).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "machinery/runtime/object.h"

namespace unicorv::server::storage::cacher {

using EncodedBytes = std::shared_ptr<const std::string>;

class ItemEncodings {
 public:
  static constexpr size_t kMaxForms = 4;

  ItemEncodings() = default;
  // The encodings of `object`, which they keep alive: a reader holding the
  // set holds the object too, on one reference count.
  explicit ItemEncodings(std::shared_ptr<const machinery::runtime::Object> object) : object_(std::move(object)) {}

  // The object they were made for (null: none given).
  const std::shared_ptr<const machinery::runtime::Object>& object() const { return object_; }

  // The kept bytes of `form`, or what `encode` makes of the object (kept
  // while there is room). An encode error is handed back and nothing kept.
  base::Result<EncodedBytes> GetOrEncode(std::string_view form,
                                         const std::function<base::Result<std::string>()>& encode);

  // GetOrEncode for a form named by Intern: its kept bytes are found by one
  // pointer compare per form (a list looks up each of its items).
  base::Result<EncodedBytes> GetOrEncode(const std::string* form,
                                         const std::function<base::Result<std::string>()>& encode);
  // The form's name as kept for the process (the same pointer for the same
  // name).
  static const std::string* Intern(std::string_view form);

  // The kept bytes of `form`, or null.
  EncodedBytes Find(std::string_view form) const;
  size_t size() const;

  // Kept bytes of a form named by Intern, or null: valid as long as this
  // set lives (a kept form is never dropped nor replaced).
  const std::string* Kept(const std::string* form) const;
  // Keeps what `encode` makes for `form` (as GetOrEncode) and gives the
  // kept bytes, or, past the bound, the caller's own in `*own`.
  base::Result<const std::string*> KeptOrEncode(const std::string* form,
                                                const std::function<base::Result<std::string>()>& encode,
                                                EncodedBytes* own);

  // Whether the object has a namespace of its own, worked out once by
  // `has` (the object never changes).
  template <typename F>
  bool Namespaced(const F& has) const {
    uint8_t v = namespaced_.load(std::memory_order_relaxed);
    if (v == 0) {
      v = has() ? 2 : 1;
      namespaced_.store(v, std::memory_order_relaxed);
    }
    return v == 2;
  }

 private:
  // Keeps `made` under `name` while there is room; the first kept wins.
  EncodedBytes Keep(const std::string* name, EncodedBytes made);
  size_t Slot(const std::string* form) const;

  // What a list reads of each item (the names, the namespace flag, the
  // bytes) comes first, next to the reference count the list takes.
  // The form names are the process's own (few, kept once each): an object
  // holds a pointer, not a copy. A slot's bytes are set, under the lock,
  // before its name is published, and never changed after.
  std::array<std::atomic<const std::string*>, kMaxForms> names_{};
  // 0 not worked out yet, 1 without a namespace, 2 with one.
  mutable std::atomic<uint8_t> namespaced_{0};
  std::array<EncodedBytes, kMaxForms> bytes_;
  mutable base::Mutex mu_;
  const std::shared_ptr<const machinery::runtime::Object> object_;
};

using ItemEncodingsPtr = std::shared_ptr<ItemEncodings>;

// A cached object as lists from memory hand it out: shared, never changed,
// with its encodings.
struct SharedObject {
  std::shared_ptr<const machinery::runtime::Object> Object;
  ItemEncodingsPtr Encodings;  // null: encode it for each list

  // The object of `encodings` (made with it), held through their count
  // alone: the object's own count is not touched.
  static SharedObject Of(const ItemEncodingsPtr& encodings) {
    return {std::shared_ptr<const machinery::runtime::Object>(encodings, encodings->object().get()), encodings};
  }
};

}  // namespace unicorv::server::storage::cacher
