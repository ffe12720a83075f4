/*
 * Looks up, makes and stores the encoded bytes of one object in a small array of slots that fills
 * from index 0 and never empties. Lookups scan the names without the lock and stop at the first
 * null. On a miss the caller's encoder runs, and Keep then scans again under the lock, since
 * another thread may have filled a slot meanwhile.
 */
#include "server/storage/cacher/item_encodings.h"

#include <set>

namespace unicorv::server::storage::cacher {

// Forms are few (codecs, media types, versions, resources), so each name
// lives for the process.
const std::string* ItemEncodings::Intern(std::string_view form) {
  // Neither the mutex nor the set is ever destroyed, so interned pointers stay valid even during
  // static destruction at exit.
  static auto* mu = new base::Mutex();
  static auto* names = new std::set<std::string, std::less<>>();
  base::MutexLock l(*mu);
  auto it = names->find(form);
  if (it == names->end()) it = names->emplace(form).first;
  // Set nodes don't move on later inserts, so the address stays good after the lock is released.
  return &*it;
}

size_t ItemEncodings::Slot(const std::string* form) const {
  for (size_t i = 0; i < kMaxForms; ++i) {
    const std::string* f = names_[i].load(std::memory_order_acquire);
    if (f == nullptr) break;  // slots fill in order
    if (f == form) return i;
  }
  return kMaxForms;
}

EncodedBytes ItemEncodings::Find(std::string_view form) const {
  for (size_t i = 0; i < kMaxForms; ++i) {
    const std::string* f = names_[i].load(std::memory_order_acquire);
    if (f == nullptr) break;
    // Compares text, so `form` need not come from Intern, unlike in Slot.
    if (*f == form) return bytes_[i];
  }
  return nullptr;
}

size_t ItemEncodings::size() const {
  size_t n = 0;
  while (n < kMaxForms && names_[n].load(std::memory_order_acquire) != nullptr) ++n;
  return n;
}

const std::string* ItemEncodings::Kept(const std::string* form) const {
  const size_t i = Slot(form);
  return i < kMaxForms ? bytes_[i].get() : nullptr;
}

base::Result<EncodedBytes> ItemEncodings::GetOrEncode(std::string_view form,
                                                      const std::function<base::Result<std::string>()>& encode) {
  if (EncodedBytes kept = Find(form)) return kept;
  // Encoded outside the lock: readers of other forms do not wait for it.
  auto bytes = encode();
  if (!bytes.ok()) return bytes.status();
  // Interned only after a successful encode: a form that fails adds no name.
  return Keep(Intern(form), std::make_shared<const std::string>(*std::move(bytes)));
}

base::Result<EncodedBytes> ItemEncodings::GetOrEncode(const std::string* form,
                                                      const std::function<base::Result<std::string>()>& encode) {
  if (const size_t i = Slot(form); i < kMaxForms) return bytes_[i];
  auto bytes = encode();
  if (!bytes.ok()) return bytes.status();
  return Keep(form, std::make_shared<const std::string>(*std::move(bytes)));
}

base::Result<const std::string*> ItemEncodings::KeptOrEncode(const std::string* form,
                                                             const std::function<base::Result<std::string>()>& encode,
                                                             EncodedBytes* own) {
  if (const std::string* kept = Kept(form)) return kept;
  UNICORV_ASSIGN_OR_RETURN(EncodedBytes bytes, GetOrEncode(form, encode));
  // With four other forms kept, Kept gives null here while `bytes` is not null, so the bytes go to
  // `*own`.
  if (const std::string* kept = Kept(form); kept == bytes.get()) return kept;
  *own = std::move(bytes);  // past the bound: the caller holds it
  return own->get();
}

EncodedBytes ItemEncodings::Keep(const std::string* name, EncodedBytes made) {
  base::MutexLock l(mu_);
  for (size_t i = 0; i < kMaxForms; ++i) {
    const std::string* f = names_[i].load(std::memory_order_relaxed);
    // Another thread kept this form first: its bytes are returned and `made` is dropped.
    if (f == name) return bytes_[i];
    if (f == nullptr) {
      bytes_[i] = made;
      // Pairs with the acquire loads: a reader that sees the name also sees the bytes.
      names_[i].store(name, std::memory_order_release);
      return made;
    }
  }
  return made;
}

}  // namespace unicorv::server::storage::cacher
