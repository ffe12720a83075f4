// Reads arbitrary bytes as a static pod manifest, once as a file source and
// once as a URL source would: a manifest that decodes must come out named,
// in a namespace, Pending, and validated, whatever the input held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/corvlet/config/common.h"

using namespace unicorv::pkg::corvlet::config;

namespace {

void Check(const Decoded<v1::Pod>& d) {
  if (!d.parsed || !d.error.ok()) return;
  const auto& pod = d.value;
  if (pod.ObjectMeta.Name.empty() || pod.ObjectMeta.Namespace.empty() || pod.ObjectMeta.UID.empty()) std::abort();
  if (pod.Status.Phase != "Pending") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto file = [](unicorv::pkg::api::Pod* p) { return ApplyDefaults(p, "/etc/corvlet/manifests/a.yaml", true, "node-1"); };
  auto url = [](unicorv::pkg::api::Pod* p) { return ApplyDefaults(p, "https://example.invalid/m", false, "node-1"); };
  Check(TryDecodeSinglePod(in, file));
  Check(TryDecodeSinglePod(in, url));
  auto list = TryDecodePodList(in, file);
  if (list.parsed && list.error.ok()) {
    for (const auto& pod : list.value.Items) {
      if (pod.ObjectMeta.Name.empty() || pod.Status.Phase != "Pending") std::abort();
    }
  }
  return 0;
}
