/*
 * Turns the frames of a watch stream into typed events. Decode waits on decoder_ and TryDecode
 * polls ready_; the constructor used decides which of the two is set. Both fill the one record
 * from Into() and pass it to Event, which checks the type and decodes the embedded object.
 * Failures travel inside the returned event.
 */
#include "client/rest/watch/decoder.h"

#include "base/strings/quote.h"
#include "machinery/apis/meta/v1/register.h"

namespace unicorv::client::rest::watch {

namespace metav1 = machinery::apis::meta::v1;
namespace mw = machinery::watch;

const machinery::runtime::ObjectPtr& Decoder::Into() {
  // One event record for the whole stream, reset to its default before each
  // frame: its texts and the object's raw buffer keep their storage.
  if (!into_) into_ = machinery::runtime::MakeObject(metav1::WatchEvent{});
  else into_->type()->reset(into_->record());
  return into_;
}

mw::DecodedEvent Decoder::Event(const machinery::runtime::DecodeResult& got) {
  // A different object means the frame was not decoded into our record, so reading into_ would
  // give reset fields instead of the frame's.
  if (got.object.get() != into_.get()) return {"", nullptr, base::InvalidArgument("unable to decode to metav1.Event")};
  const auto* ev = into_->As<metav1::WatchEvent>();
  if (ev->Type != mw::kAdded && ev->Type != mw::kModified && ev->Type != mw::kDeleted && ev->Type != mw::kError) {
    return {"", nullptr, base::InvalidArgument("got invalid watch event type: " + base::strings::Quote(ev->Type))};
  }
  auto obj = machinery::runtime::Decode(*embedded_, ev->Object.Raw.data);
  if (!obj.ok()) return {"", nullptr, base::InvalidArgument("unable to decode watch event: " + obj.status().message())};
  return {ev->Type, *obj, {}};
}

mw::DecodedEvent Decoder::Decode() {
  auto got = decoder_->Decode(nullptr, Into());
  if (!got.ok()) return {"", nullptr, got.status()};
  return Event(*got);
}

bool Decoder::SetOnReady(std::function<void()> ready) {
  // False means there is no readiness to report, and the caller has to use Decode.
  if (!ready_) return false;
  ready_->SetOnReady(std::move(ready));
  return true;
}

// Needs ready_, so call it only if SetOnReady returned true. nullopt means no complete frame yet,
// which is not an error.
std::optional<mw::DecodedEvent> Decoder::TryDecode() {
  auto got = ready_->TryDecode(nullptr, Into());
  if (!got.ok()) return mw::DecodedEvent{"", nullptr, got.status()};
  if (!got->has_value()) return std::nullopt;
  return Event(**got);
}

void Decoder::Close() {
  if (ready_) (void)ready_->Close();
  else (void)decoder_->Close();
}

}  // namespace unicorv::client::rest::watch
