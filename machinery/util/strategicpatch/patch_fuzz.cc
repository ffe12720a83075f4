// Applies one untrusted patch to a fixed document, and builds a patch between
// two untrusted documents, under a small field table with merged lists.
#include <cstddef>
#include <cstdint>
#include <string>

#include "machinery/util/strategicpatch/patch.h"

namespace fuzzing {
struct Item {
  std::string Name;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Source;
  bool operator==(const Item&) const = default;
};
UNICORV_DECLARE_RECORD(Item);
UNICORV_RECORD(Item,
    UNICORV_FIELD(Name, "name"),
    UNICORV_FIELD(Tags, "tags,omitempty").Patch("merge"),
    UNICORV_FIELD(Source, "source,omitempty").Patch("retainKeys"))
struct Doc {
  std::vector<Item> Items;
  std::vector<std::string> Plain;
  bool operator==(const Doc&) const = default;
};
UNICORV_DECLARE_RECORD(Doc);
// Items merges by its name member while Plain declares no strategy, so one input can reach both
// list routes: matched entry by entry, or replaced whole.
UNICORV_RECORD(Doc,
    UNICORV_FIELD(Items, "items,omitempty").Patch("merge", "name"),
    UNICORV_FIELD(Plain, "plain,omitempty"))
}  // namespace fuzzing

using namespace unicorv::machinery::util::strategicpatch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const auto* type = unicorv::machinery::reflect::TypeOf<fuzzing::Doc>();
  static const std::string kDoc =
      R"({"items":[{"name":"a","tags":["x"],"source":{"k":"v"}},{"name":"b"}],"plain":[1,2]})";
  (void)StrategicMergePatch(kDoc, text, type);
  // The first newline separates the two documents: {} newline {"plain":["x"]} gives an empty
  // original and a modified form with one member. Later newlines stay in the second half, and
  // input without a newline stops after the patch step above.
  size_t cut = text.find('\n');
  if (cut != std::string::npos) {
    std::string original = text.substr(0, cut), modified = text.substr(cut + 1);
    auto patch = CreateTwoWayMergePatch(original, modified, type);
    // A refused pair is an ordinary outcome here. When a patch is made, it goes back onto its own
    // original, so generated directives are applied too.
    if (patch.ok()) (void)StrategicMergePatch(original, *patch, type);
  }
  return 0;
}
