#include "server/storage/cacher/item_encodings.h"

#include <set>

namespace unicorv::server::storage::cacher {

// Forms are few (codecs, media types, versions, resources), so each name
// lives for the process.
const std::string* ItemEncodings::Intern(std::string_view form) {
  static auto* mu = new base::Mutex();
  static auto* names = new std::set<std::string, std::less<>>();
  base::MutexLock l(*mu);
  auto it = names->find(form);
  if (it == names->end()) it = names->emplace(form).first;
  return &*it;
}

EncodedBytes ItemEncodings::Find(std::string_view form) const {
  base::MutexLock l(mu_);
  for (const auto& [f, bytes] : forms_) {
    if (*f == form) return bytes;
  }
  return nullptr;
}

size_t ItemEncodings::size() const {
  base::MutexLock l(mu_);
  return forms_.size();
}

base::Result<EncodedBytes> ItemEncodings::GetOrEncode(std::string_view form,
                                                      const std::function<base::Result<std::string>()>& encode) {
  if (EncodedBytes kept = Find(form)) return kept;
  // Encoded outside the lock: readers of other forms do not wait for it.
  auto bytes = encode();
  if (!bytes.ok()) return bytes.status();
  return Keep(Intern(form), std::make_shared<const std::string>(*std::move(bytes)));
}

base::Result<EncodedBytes> ItemEncodings::GetOrEncode(const std::string* form,
                                                      const std::function<base::Result<std::string>()>& encode) {
  {
    base::MutexLock l(mu_);
    for (const auto& [f, bytes] : forms_) {
      if (f == form) return bytes;
    }
  }
  auto bytes = encode();
  if (!bytes.ok()) return bytes.status();
  return Keep(form, std::make_shared<const std::string>(*std::move(bytes)));
}

EncodedBytes ItemEncodings::Keep(const std::string* name, EncodedBytes made) {
  base::MutexLock l(mu_);
  for (const auto& [f, kept] : forms_) {
    if (f == name) return kept;
  }
  if (forms_.size() < kMaxForms) forms_.emplace_back(name, made);
  return made;
}

}  // namespace unicorv::server::storage::cacher
