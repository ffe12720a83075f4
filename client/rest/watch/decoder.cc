#include "client/rest/watch/decoder.h"

#include "base/strings/quote.h"
#include "machinery/apis/meta/v1/register.h"

namespace unicorv::client::rest::watch {

namespace metav1 = machinery::apis::meta::v1;
namespace mw = machinery::watch;

mw::DecodedEvent Decoder::Decode() {
  // One event record for the whole stream, reset to its default before each
  // frame: its texts and the object's raw buffer keep their storage.
  if (!into_) into_ = machinery::runtime::MakeObject(metav1::WatchEvent{});
  else into_->type()->reset(into_->record());
  const machinery::runtime::ObjectPtr& into = into_;
  auto got = decoder_->Decode(nullptr, into);
  if (!got.ok()) return {"", nullptr, got.status()};
  if (got->object.get() != into.get()) return {"", nullptr, base::InvalidArgument("unable to decode to metav1.Event")};
  const auto* ev = into->As<metav1::WatchEvent>();
  if (ev->Type != mw::kAdded && ev->Type != mw::kModified && ev->Type != mw::kDeleted && ev->Type != mw::kError) {
    return {"", nullptr, base::InvalidArgument("got invalid watch event type: " + base::strings::Quote(ev->Type))};
  }
  auto obj = machinery::runtime::Decode(*embedded_, ev->Object.Raw.data);
  if (!obj.ok()) return {"", nullptr, base::InvalidArgument("unable to decode watch event: " + obj.status().message())};
  return {ev->Type, *obj, {}};
}

void Decoder::Close() { (void)decoder_->Close(); }

}  // namespace unicorv::client::rest::watch
