#include "machinery/runtime/serializer/recognizer/recognizer.h"

namespace unicorv::machinery::runtime::serializer::recognizer {
namespace {

class Decoders : public RecognizingDecoder {
 public:
  explicit Decoders(std::vector<std::shared_ptr<const Decoder>> d) : decoders_(std::move(d)) {}

  Recognition RecognizesData(std::string_view peek) const override {
    peek = peek.substr(0, kPeekBytes);
    Recognition out;
    for (const auto& d : decoders_) {
      auto* r = dynamic_cast<const Recognizer*>(d.get());
      if (r == nullptr) continue;
      Recognition one = r->RecognizesData(peek);
      if (!one.status.ok()) {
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
    for (const auto& d : decoders_) {
      auto* r = dynamic_cast<const Recognizer*>(d.get());
      if (r == nullptr) {
        undecided.push_back(d.get());
        continue;
      }
      // The whole data: the JSON test looks further than kPeekBytes.
      Recognition one = r->RecognizesData(data);
      if (!one.status.ok()) {
        last = one.status;
        continue;
      }
      if (one.ok) return d->Decode(data, defaults, into);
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
};

}  // namespace

std::shared_ptr<RecognizingDecoder> NewDecoder(std::vector<std::shared_ptr<const Decoder>> decoders) {
  return std::make_shared<Decoders>(std::move(decoders));
}

}  // namespace unicorv::machinery::runtime::serializer::recognizer
