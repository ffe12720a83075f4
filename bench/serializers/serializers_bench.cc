// Encode and decode of a metadata-heavy object through the codec factory's
// serializers and the versioning codec, and broadcaster fan-out.
#include <benchmark/benchmark.h>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "machinery/runtime/types.h"
#include "machinery/watch/mux.h"

namespace unicorv::machinery {

namespace metav1 = apis::meta::v1;

// One record with well-filled metadata passes through each serializer, the versioning codec and
// the universal decoder, and also serves as the payload of watch events. The record macros
// describe its fields, the fixture registers it in a scheme under v1, and the codec factory is
// built over that scheme; all this precedes the first encode. The codec benchmarks share a single
// fixture made on first use. Encode and Decode select a serializer by its position in the
// factory's list, so that list's order decides what each named benchmark measures.
struct Sample {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  std::vector<std::string> Args;
  int64_t Replicas = 0;
  bool operator==(const Sample&) const = default;
};
UNICORV_DECLARE_RECORD(Sample);
// The field numbers must stay distinct within the record, since protobuf tells fields apart by
// number. TypeMeta is inlined and has none.
UNICORV_RECORD(Sample, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(ObjectMeta, "metadata").Proto(1),
               UNICORV_FIELD(Args, "args,omitempty").Proto(2), UNICORV_FIELD(Replicas, "replicas").Proto(3))

namespace {

Sample MakeSample() {
  Sample s;
  // The version here agrees with the one under which Fixture registers the type.
  s.TypeMeta = {"Sample", "v1"};
  s.ObjectMeta.Name = "frontend-7d9c5b6f4-abcde";
  s.ObjectMeta.Namespace = "production";
  s.ObjectMeta.UID = "5f1c2a3e-8b9d-11e7-bb31-be2e44b06b34";
  s.ObjectMeta.ResourceVersion = "123456";
  s.ObjectMeta.Generation = 7;
  s.ObjectMeta.CreationTimestamp = metav1::Time::Unix(1496318400, 0, metav1::Zone::kUTC);
  for (int i = 0; i < 8; ++i) s.ObjectMeta.Labels["label-" + std::to_string(i)] = "value-" + std::to_string(i);
  // Four values of 120 bytes, filled with a, b, c and d, add 480 bytes of plain text.
  for (int i = 0; i < 4; ++i) s.ObjectMeta.Annotations["example.com/note-" + std::to_string(i)] = std::string(120, 'a' + i);
  s.ObjectMeta.OwnerReferences.push_back({"apps/v1", "ReplicaSet", "frontend-7d9c5b6f4", "u-1", true, true});
  s.ObjectMeta.Finalizers = {"example.com/cleanup"};
  for (int i = 0; i < 10; ++i) s.Args.push_back("--flag-" + std::to_string(i) + "=value");
  s.Replicas = 3;
  return s;
}

struct Fixture {
  runtime::Scheme scheme;
  // The factory is given a pointer to the scheme. Members are destroyed in reverse order, so
  // declaring the scheme first keeps it alive until the factory is gone.
  std::unique_ptr<runtime::serializer::CodecFactory> factory;
  Fixture() {
    scheme.AddKnownTypes<Sample>(runtime::GroupVersion("", "v1"));
    factory = std::make_unique<runtime::serializer::CodecFactory>(&scheme);
  }
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

void Encode(benchmark::State& state, size_t which) {
  // The callers below use 0 for JSON, 1 for YAML and 2 for protobuf; another order of the list
  // would put results under the wrong names.
  auto info = F().factory->SupportedMediaTypes()[which];
  runtime::Object obj = runtime::Object::From(MakeSample());
  std::string out;
  for (auto _ : state) {
    // Clearing normally keeps the string's memory, so later iterations reuse the buffer, and its
    // size after the loop is the length of one encoding.
    out.clear();
    benchmark::DoNotOptimize(info.Serializer->Encode(obj, &out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
}

void Decode(benchmark::State& state, size_t which) {
  auto info = F().factory->SupportedMediaTypes()[which];
  // Encoded once before the loop by the same serializer, so only decoding is timed.
  std::string data;
  (void)info.Serializer->Encode(runtime::Object::From(MakeSample()), &data);
  for (auto _ : state) {
    auto r = info.Serializer->Decode(data, nullptr, nullptr);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_JSONEncode(benchmark::State& s) { Encode(s, 0); }
void BM_JSONDecode(benchmark::State& s) { Decode(s, 0); }
void BM_YAMLEncode(benchmark::State& s) { Encode(s, 1); }
void BM_YAMLDecode(benchmark::State& s) { Decode(s, 1); }
void BM_ProtobufEncode(benchmark::State& s) { Encode(s, 2); }
void BM_ProtobufDecode(benchmark::State& s) { Decode(s, 2); }
BENCHMARK(BM_JSONEncode);
BENCHMARK(BM_JSONDecode);
BENCHMARK(BM_YAMLEncode);
BENCHMARK(BM_YAMLDecode);
BENCHMARK(BM_ProtobufEncode);
BENCHMARK(BM_ProtobufDecode);

// The versioning codec labels a copy instead of the caller's object.
void BM_VersioningCodecEncode(benchmark::State& state) {
  auto codec = F().factory->LegacyCodec({runtime::GroupVersion("", "v1")});
  runtime::Object obj = runtime::Object::From(MakeSample());
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(codec->Encode(obj, &out));
  }
}
BENCHMARK(BM_VersioningCodecEncode);

void BM_UniversalDecoder(benchmark::State& state) {
  auto d = F().factory->UniversalDecoder({runtime::GroupVersion("", "v1")});
  // The input comes from serializer 0, as in BM_JSONDecode, so the two results can be compared
  // directly.
  std::string data;
  (void)F().factory->SupportedMediaTypes()[0].Serializer->Encode(runtime::Object::From(MakeSample()), &data);
  for (auto _ : state) {
    auto r = d->Decode(data, nullptr, nullptr);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_UniversalDecoder);

// Events per second through a broadcaster to N readers.
void BM_BroadcasterFanOut(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  watch::Broadcaster b(1000, watch::FullChannelBehavior::kWaitWhenFull);
  std::vector<std::shared_ptr<watch::Interface>> ws;
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i) {
    // Readers are registered before the first event, so each is present from the start.
    ws.push_back(b.Watch());
    // The thread holds its own shared pointer, so it does not depend on ws, whose elements may
    // move as it grows.
    threads.emplace_back([w = ws.back()] {
      while (w->ResultChan().Take()) {
      }
    });
  }
  auto obj = runtime::MakeObject(MakeSample());
  for (auto _ : state) b.Action("MODIFIED", obj);
  // Readers leave their loop only when Take yields nothing. Shutdown must therefore come before
  // the joins, which would otherwise wait without end.
  b.Shutdown();
  for (auto& t : threads) t.join();
  // Items are events sent, not deliveries: 1000 events to 8 readers count as 1000, not 8000.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BroadcasterFanOut)->Arg(1)->Arg(8);

}  // namespace
}  // namespace unicorv::machinery

BENCHMARK_MAIN();
