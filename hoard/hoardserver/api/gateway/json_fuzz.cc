// Feeds arbitrary request bodies to the gateway's reader as a streaming
// body and as unary requests. Every object SplitObjects returns must lie
// inside the input and start and end with braces; a message that parses
// must print and parse back to an equal message (the gateway's answers are
// read back by clients with the same mapping).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <google/protobuf/util/message_differencer.h>

#include "hoard/hoardserver/api/gateway/json.h"
#include "hoard/hoardserver/hoardserverpb/rpc.pb.h"

namespace {

using namespace unicorv::hoard::hoardserver::api::gateway;

template <class M>
void RoundTrip(std::string_view text) {
  M m;
  if (!FromJSON(text, &m).ok()) return;
  M back;
  if (!FromJSON(ToJSON(m), &back).ok()) std::abort();
  if (!google::protobuf::util::MessageDifferencer::Equals(m, back)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto pieces = SplitObjects(input);
  if (pieces.ok()) {
    for (std::string_view p : *pieces) {
      if (p.data() < input.data() || p.data() + p.size() > input.data() + input.size()) std::abort();
      if (p.size() < 2 || p.front() != '{' || p.back() != '}') std::abort();
      RoundTrip<hoardserverpb::WatchRequest>(p);
    }
  }
  RoundTrip<hoardserverpb::TxnRequest>(input);
  RoundTrip<hoardserverpb::RangeRequest>(input);
  return 0;
}
