/*
 * Stores values unchanged and hands them back unchanged, except that reading refuses data that
 * starts with the encrypted marker.
 */
#include "server/storage/value/encrypt/identity/identity.h"

#include "server/storage/value/encrypt/ciphers.h"

namespace unicorv::server::storage::value::encrypt::identity {
namespace {

class EncryptCheck final : public Transformer {
 public:
  base::Result<FromStorageResult> TransformFromStorage(std::string_view data, const Context&) const override {
    // An error, not a result, is what lets a list of transformers move on to its next entry.
    if (data.starts_with(kEncryptedPrefix)) return base::Status(kErrEncryptedData);
    return FromStorageResult{std::string(data), false};
  }
  base::Result<std::string> TransformToStorage(std::string_view data, const Context&) const override {
    return std::string(data);
  }
};

}  // namespace

TransformerPtr NewEncryptCheckTransformer() {
  // The transformer has no state, so one shared instance serves all callers.
  static const TransformerPtr t = std::make_shared<EncryptCheck>();
  return t;
}

}  // namespace unicorv::server::storage::value::encrypt::identity
