/*
 * Combines several decoders into one that hands data to whichever claims it. The constructor
 * stores each decoder and its recognizer view at the same index, and both lists stay fixed
 * afterwards. Decode walks the pairs once, returning at the first claim and queuing the undecided,
 * then tries that queue; RecognizesData merges the answers without decoding.
 */
#include "machinery/runtime/serializer/recognizer/recognizer.h"

namespace unicorv::machinery::runtime::serializer::recognizer {
namespace {

class Decoders : public RecognizingDecoder {
 public:
  explicit Decoders(std::vector<std::shared_ptr<const Decoder>> d) : decoders_(std::move(d)) {
    recognizers_.reserve(decoders_.size());
    // A cross-cast, since Decoder and Recognizer are separate bases; the raw pointers stay valid
    // because decoders_ shares ownership.
    for (const auto& one : decoders_) recognizers_.push_back(dynamic_cast<const Recognizer*>(one.get()));
  }

  Recognition RecognizesData(std::string_view peek) const override {
    peek = peek.substr(0, kPeekBytes);
    Recognition out;
    for (const Recognizer* r : recognizers_) {
      if (r == nullptr) continue;
      Recognition one = r->RecognizesData(peek);
      if (!one.status.ok()) {
        // A failed test does not end the search: a later claim returns an ok status, otherwise the
        // latest failure is reported, possibly with unknown set.
        out.status = one.status;
        continue;
      }
      if (one.ok) return {true, false, {}};
      out.unknown = out.unknown || one.unknown;
    }
    return out;
  }

  base::Result<DecodeResult> Decode(std::string_view data, const GroupVersionKind* defaults,
                                    const ObjectPtr& into) const override {
    std::vector<const Decoder*> undecided;
    base::Status last;
    for (size_t i = 0; i < decoders_.size(); ++i) {
      const auto& d = decoders_[i];
      const Recognizer* r = recognizers_[i];
      if (r == nullptr) {
        undecided.push_back(d.get());
        continue;
      }
      // The whole data: the JSON test looks further than kPeekBytes.
      Recognition one = r->RecognizesData(data);
      if (!one.status.ok()) {
        // Kept as a fallback: a later claim or success hides it, and a later failure replaces it.
        last = one.status;
        continue;
      }
      if (one.ok) return d->Decode(data, defaults, into);
      // A decoder answering neither ok nor unknown is dropped here, and its Decode is not called.
      if (one.unknown) undecided.push_back(d.get());
    }
    for (const Decoder* d : undecided) {
      auto res = d->Decode(data, defaults, into);
      if (res.ok()) return res;
      last = res.status();
    }
    if (!last.ok()) return last;
    return base::InvalidArgument("no serialization format matched the provided data");
  }

 private:
  std::vector<std::shared_ptr<const Decoder>> decoders_;
  // Each decoder as a Recognizer, null where it is not one: found once,
  // not by a cast of each decoder on every decode.
  std::vector<const Recognizer*> recognizers_;
};

}  // namespace

std::shared_ptr<RecognizingDecoder> NewDecoder(std::vector<std::shared_ptr<const Decoder>> decoders) {
  return std::make_shared<Decoders>(std::move(decoders));
}

}  // namespace unicorv::machinery::runtime::serializer::recognizer
