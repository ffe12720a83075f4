// Typed JSON and protobuf codecs over the pod-like test record (about 2 KB of
// JSON), against RapidJSON's SAX reader with a handler that does nothing.
#include <benchmark/benchmark.h>
#include <rapidjson/reader.h>

#include "machinery/reflect/json.h"
#include "machinery/reflect/proto.h"
#include "machinery/testing/records/records.h"

namespace {

using unicorv::machinery::reflect::FromJson;
using unicorv::machinery::reflect::FromProto;
using unicorv::machinery::reflect::ToJson;
using unicorv::machinery::reflect::ToProto;
using unicorv::machinery::testing::records::Pod;
using unicorv::machinery::testing::records::SamplePod;

const std::string& PodJson() {
  static const std::string s = *ToJson(SamplePod());
  return s;
}
const std::string& PodProto() {
  static const std::string s = ToProto(SamplePod());
  return s;
}

struct NullHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NullHandler> {
  bool Default() { return true; }
};

void BM_RapidJsonSaxNull(benchmark::State& state) {
  const std::string& in = PodJson();
  for (auto _ : state) {
    rapidjson::Reader reader;
    rapidjson::StringStream ss(in.c_str());
    NullHandler h;
    benchmark::DoNotOptimize(reader.Parse(ss, h));
  }
  state.SetBytesProcessed(state.iterations() * in.size());
}
BENCHMARK(BM_RapidJsonSaxNull);

void BM_JsonDecodePod(benchmark::State& state) {
  const std::string& in = PodJson();
  for (auto _ : state) {
    Pod p;
    benchmark::DoNotOptimize(FromJson(in, &p).ok());
  }
  state.SetBytesProcessed(state.iterations() * in.size());
}
BENCHMARK(BM_JsonDecodePod);

// Decoding again and again into one record, as a list or watch decoder that
// keeps its record does: texts, list elements and map nodes are reused.
void BM_JsonDecodePodReuse(benchmark::State& state) {
  const std::string& in = PodJson();
  Pod p;
  for (auto _ : state) benchmark::DoNotOptimize(FromJson(in, &p).ok());
  state.SetBytesProcessed(state.iterations() * in.size());
}
BENCHMARK(BM_JsonDecodePodReuse);

void BM_JsonEncodePod(benchmark::State& state) {
  Pod p = SamplePod();
  size_t n = PodJson().size();
  for (auto _ : state) benchmark::DoNotOptimize(ToJson(p));
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_JsonEncodePod);

void BM_ProtoDecodePod(benchmark::State& state) {
  const std::string& in = PodProto();
  for (auto _ : state) {
    Pod p;
    benchmark::DoNotOptimize(FromProto(in, &p).ok());
  }
  // Throughput in JSON bytes of the same object, so the figures compare.
  state.SetBytesProcessed(state.iterations() * PodJson().size());
}
BENCHMARK(BM_ProtoDecodePod);

void BM_ProtoEncodePod(benchmark::State& state) {
  Pod p = SamplePod();
  for (auto _ : state) benchmark::DoNotOptimize(ToProto(p));
  state.SetBytesProcessed(state.iterations() * PodJson().size());
}
BENCHMARK(BM_ProtoEncodePod);

}  // namespace

BENCHMARK_MAIN();
