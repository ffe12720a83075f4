// The peer stream codecs: how fast a run of appends is framed and read back
// in the message and msgappv2 forms (the Raft loop's hot path to a follower),
// and what one append costs on the wire in each form.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "hoard/rafthttp/codec.h"

namespace {

using namespace unicorv::hoard;
namespace raftpb = raft::raftpb;

// Encoders write to a string in memory and decoders read from a view of one, so no socket takes
// part in the timing. Both benchmark templates work on the same list of 1000 appends and pick the
// codec by kV2 at compile time. The encode side makes a new writer and encoder in each iteration.
// The decode side fills one string before the timed loop, then reads it from the first byte with a
// new reader and decoder in each iteration.
class StringWriter : public pkg::ioutil::Writer {
 public:
  std::string data;
  unicorv::base::Status Write(const void* p, size_t n) override {
    data.append(static_cast<const char*>(p), n);
    return unicorv::base::OkStatus();
  }
};

class StringReader : public pkg::ioutil::Reader {
 public:
  explicit StringReader(std::string_view d) : d_(d) {}
  unicorv::base::Result<size_t> Read(void* p, size_t n) override {
    // A request for more than is left is cut to the rest, so a read at the end gives 0 bytes as a
    // normal result, not an error.
    n = std::min(n, d_.size());
    std::memcpy(p, d_.data(), n);
    d_.remove_prefix(n);
    return n;
  }

 private:
  // A view, not a copy: the string behind it must outlive the reader and stay unchanged.
  std::string_view d_;
};

// `count` consecutive appends of one entry of `size` bytes each, in one term.
std::vector<raftpb::Message> Appends(int count, int size) {
  std::vector<raftpb::Message> out;
  for (int i = 0; i < count; ++i) {
    raftpb::Message m;
    m.Type = raftpb::MsgApp;
    m.From = 1;
    m.To = 2;
    m.Term = 5;
    m.LogTerm = 5;
    // Index names the entry before the one carried: message 0 has Index 0 and entry 1, message 1
    // has Index 1 and entry 2.
    m.Index = static_cast<uint64_t>(i);
    m.Commit = static_cast<uint64_t>(i);
    raftpb::Entry e;
    e.Term = 5;
    e.Index = static_cast<uint64_t>(i + 1);
    e.Data = std::string(static_cast<size_t>(size), 'x');
    m.Entries.push_back(e);
    out.push_back(m);
  }
  return out;
}

template <bool kV2>
void BM_EncodeAppends(benchmark::State& state) {
  auto msgs = Appends(1000, static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    StringWriter w;
    std::unique_ptr<rafthttp::Encoder> enc;
    if constexpr (kV2) {
      enc = std::make_unique<rafthttp::MsgAppV2Encoder>(w, nullptr);
    } else {
      enc = std::make_unique<rafthttp::MessageEncoder>(w);
    }
    for (const auto& m : msgs) benchmark::DoNotOptimize(enc->Encode(m));
    // Each iteration writes the same messages, so the last size stands for all of them in the byte
    // rate below.
    bytes = w.data.size();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["wire_bytes_per_append"] = static_cast<double>(bytes) / 1000;
}

template <bool kV2>
void BM_DecodeAppends(benchmark::State& state) {
  auto msgs = Appends(1000, static_cast<int>(state.range(0)));
  StringWriter w;
  {
    std::unique_ptr<rafthttp::Encoder> enc;
    if constexpr (kV2) {
      enc = std::make_unique<rafthttp::MsgAppV2Encoder>(w, nullptr);
    } else {
      enc = std::make_unique<rafthttp::MessageEncoder>(w);
    }
    for (const auto& m : msgs) (void)enc->Encode(m);
  }
  for (auto _ : state) {
    StringReader r(w.data);
    std::unique_ptr<rafthttp::Decoder> dec;
    if constexpr (kV2) {
      // The 2 and 1 agree with the To and From that Appends puts in each message.
      dec = std::make_unique<rafthttp::MsgAppV2Decoder>(r, 2, 1);
    } else {
      dec = std::make_unique<rafthttp::MessageDecoder>(r);
    }
    // The count must equal the 1000 messages encoded above; a further Decode would find the string
    // used up.
    for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(dec->Decode());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.data.size()));
}

BENCHMARK_TEMPLATE(BM_EncodeAppends, false)->Arg(64)->Arg(4096);
BENCHMARK_TEMPLATE(BM_EncodeAppends, true)->Arg(64)->Arg(4096);
BENCHMARK_TEMPLATE(BM_DecodeAppends, false)->Arg(64)->Arg(4096);
BENCHMARK_TEMPLATE(BM_DecodeAppends, true)->Arg(64)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
