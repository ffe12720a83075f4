// Decode, default and encode of core pods: a typical pod and one with 100
// containers, by the typed codecs directly and through the scheme's
// decode-default-convert path that the API server takes.
#include <fstream>
#include <sstream>
#include <string>

#include "benchmark/benchmark.h"
#include "machinery/reflect/json.h"
#include "machinery/runtime/object.h"
#include "pkg/api/install/install.h"
#include "pkg/api/register.h"
#include "pkg/api/v1/conversion.h"
#include "pkg/api/v1/defaults.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::api::v1 {
namespace {

namespace reflect = machinery::reflect;

// Slurps the whole test pod through the stream buffer. The path is absolute from the source root,
// so the benchmark can run from any working directory. A file that can't be opened raises no error
// here; the result is then an empty string.
std::string TypicalPod() {
  std::ifstream in(UNICORV_SOURCE_DIR "/pkg/api/v1/testdata/pod.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The typical pod with its container repeated to `n` containers.
std::string WidePod(int n) {
  Pod pod;
  if (!reflect::FromJson(TypicalPod(), &pod).ok()) std::abort();
  // Copied by value because clear() destroys the element it comes from. at() throws if the file's
  // pod has no container.
  Container c = pod.Spec.Containers.at(0);
  pod.Spec.Containers.clear();
  for (int i = 0; i < n; ++i) {
    c.Name = "app-" + std::to_string(i);
    // The copy is reused on each turn, so the containers differ just in name and first port: with
    // n = 100 they run from app-0 on port 8000 to app-99 on port 8099. Indexing Ports[0] requires
    // the test pod's first container to declare a port.
    c.Ports[0].ContainerPort = 8000 + i;
    pod.Spec.Containers.push_back(c);
  }
  return *reflect::ToJson(pod);
}

// The pod is made afresh in each iteration, so defaulting starts from what the text alone sets and
// not from values filled in last time. Building and freeing the pod is therefore part of the time.
void DecodeDefaultEncode(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    Pod pod;
    if (!reflect::FromJson(text, &pod).ok()) state.SkipWithError("decode");
    SetObjectDefaults_Pod(&pod);
    auto out = reflect::ToJson(pod);
    benchmark::DoNotOptimize(out);
  }
  // Counts input bytes, not the encoded output, which also carries whatever the defaulting added.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// Decode, default, convert to internal and back, encode.
void ServerPath(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    Pod pod;
    if (!reflect::FromJson(text, &pod).ok()) state.SkipWithError("decode");
    SetObjectDefaults_Pod(&pod);
    api::Pod internal;
    if (!Convert_v1_Pod_To_api_Pod(pod, &internal).ok()) state.SkipWithError("to internal");
    Pod back;
    if (!Convert_api_Pod_To_v1_Pod(internal, &back).ok()) state.SkipWithError("to v1");
    auto out = reflect::ToJson(back);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void SchemeDecode(benchmark::State& state, const std::string& text) {
  // Runs once, ahead of the timed loop, as does fetching the decoder; the loop times decoding and
  // the release of the decoded object, with no encoding.
  install::InstallDefault();
  auto decoder = Codecs().UniversalDecoder();
  for (auto _ : state) {
    auto obj = decoder->Decode(text, nullptr, nullptr);
    if (!obj.ok()) state.SkipWithError("decode");
    benchmark::DoNotOptimize(obj);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// The text is built as a call argument, so reading and widening stay out of the timed loop, and
// the temporary outlives the whole call that refers to it.
void BM_TypicalPod_DecodeDefaultEncode(benchmark::State& s) { DecodeDefaultEncode(s, TypicalPod()); }
void BM_Pod100_DecodeDefaultEncode(benchmark::State& s) { DecodeDefaultEncode(s, WidePod(100)); }
void BM_TypicalPod_ServerPath(benchmark::State& s) { ServerPath(s, TypicalPod()); }
void BM_Pod100_ServerPath(benchmark::State& s) { ServerPath(s, WidePod(100)); }
void BM_TypicalPod_UniversalDecoder(benchmark::State& s) { SchemeDecode(s, TypicalPod()); }
void BM_Pod100_UniversalDecoder(benchmark::State& s) { SchemeDecode(s, WidePod(100)); }

BENCHMARK(BM_TypicalPod_DecodeDefaultEncode);
BENCHMARK(BM_Pod100_DecodeDefaultEncode);
BENCHMARK(BM_TypicalPod_ServerPath);
BENCHMARK(BM_Pod100_ServerPath);
BENCHMARK(BM_TypicalPod_UniversalDecoder);
BENCHMARK(BM_Pod100_UniversalDecoder);

}  // namespace
}  // namespace unicorv::pkg::api::v1

BENCHMARK_MAIN();
