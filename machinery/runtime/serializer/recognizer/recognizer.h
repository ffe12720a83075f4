// Recognizing decoders: decoders that can tell from the first bytes whether
// data is in their format, and the decoder that picks among several by asking
// them in order.
//
// Thread safety: stateless; any number of threads.
#pragma once

#include <memory>
#include <vector>

#include "machinery/runtime/interfaces.h"

namespace unicorv::machinery::runtime::serializer::recognizer {

struct Recognition {
  bool ok = false;       // the data is in this format
  bool unknown = false;  // cannot tell without trying
  base::Status status;   // the test itself failed
};

// Offered by decoders that can tell their format from the first bytes.
class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // `peek` is the start of the data: at most kPeekBytes bytes when asked
  // through RecognizesData, the whole data when asked by Decode. Each
  // recognizer bounds how far it looks itself.
  virtual Recognition RecognizesData(std::string_view peek) const = 0;
};

class RecognizingDecoder : public Decoder, public Recognizer {};

// How much of the data the combined decoder's RecognizesData passes on.
inline constexpr size_t kPeekBytes = 1024;

// Asks recognizing decoders first: the one that claims the data decodes it,
// success or failure. Decoders that cannot tell (or cannot recognize at all)
// are then tried in order; the first success wins. Fails with the last error,
// or "no serialization format matched the provided data".
std::shared_ptr<RecognizingDecoder> NewDecoder(std::vector<std::shared_ptr<const Decoder>> decoders);

}  // namespace unicorv::machinery::runtime::serializer::recognizer
