// Feeds arbitrary bytes to the engine's framed-stream demultiplexer and to
// the pull answer's JSON object splitter, once whole and once in pieces cut
// where the first byte says: both must give the same result either way, the
// demultiplexer never passes on more than it was given, and no object may
// pass the splitter's limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/corvlet/devedaruza/libdocker/streams.h"

using namespace unicorv::pkg::corvlet::devedaruza::libdocker;

namespace {

struct Collect : ByteSink {
  std::string bytes;
  unicorv::base::Status Write(std::string_view data) override {
    bytes.append(data);
    return unicorv::base::OkStatus();
  }
};

struct Demuxed {
  bool ok = true;
  std::string out, err;
};

Demuxed Demux(std::string_view in, size_t piece) {
  Collect out, err;
  FrameDemuxer d(&out, &err);
  Demuxed r;
  for (size_t at = 0; at < in.size() && r.ok; at += piece) r.ok = d.Feed(in.substr(at, piece)).ok();
  r.out = std::move(out.bytes);
  r.err = std::move(err.bytes);
  return r;
}

struct Split {
  bool ok = true;
  std::vector<std::string> objects;
};

Split SplitObjects(std::string_view in, size_t piece, size_t limit) {
  JsonObjectSplitter s(limit);
  Split r;
  for (size_t at = 0; at < in.size() && r.ok; at += piece) {
    auto got = s.Feed(in.substr(at, piece));
    if (!got.ok()) {
      r.ok = false;
      break;
    }
    for (auto& o : *got) r.objects.push_back(std::move(o));
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = data[0] % 16 + 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  Demuxed whole = Demux(in, in.size() + 1), cut = Demux(in, piece);
  if (whole.out.size() + whole.err.size() > in.size()) std::abort();
  // A bad stream byte fails at the same frame either way; what came before
  // it is the same.
  if (whole.ok != cut.ok) std::abort();
  if (whole.ok && (whole.out != cut.out || whole.err != cut.err)) std::abort();

  constexpr size_t kLimit = 256;
  Split all = SplitObjects(in, in.size() + 1, kLimit), pieces = SplitObjects(in, piece, kLimit);
  if (all.ok != pieces.ok) std::abort();
  if (all.ok && all.objects != pieces.objects) std::abort();
  for (const auto& o : all.objects) {
    if (o.size() > kLimit) std::abort();
  }
  return 0;
}
