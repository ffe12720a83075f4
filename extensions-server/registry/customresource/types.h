// A custom resource held as the document it is: its type header and
// metadata as records (so the generic store, handlers and accessors treat it
// like any object) and every other member kept as read. Its JSON form is the
// whole document; there is no protobuf form.
#pragma once

#include <vector>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/leaf.h"
#include "machinery/reflect/value.h"
#include "machinery/runtime/interfaces.h"

namespace unicorv::extensions_server::registry::customresource {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace runtime = ::unicorv::machinery::runtime;

// The members of a document besides apiVersion, kind and metadata.
struct Content {
  ::unicorv::machinery::reflect::ValueMap Members;
  bool operator==(const Content&) const = default;
};
UNICORV_DECLARE_LEAF(Content);

struct CustomResource {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  Content Rest;
  bool operator==(const CustomResource&) const = default;
};
UNICORV_DECLARE_RECORD(CustomResource);

struct CustomResourceList {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<CustomResource> Items;
  bool operator==(const CustomResourceList&) const = default;
};
UNICORV_DECLARE_RECORD(CustomResourceList);

// JSON into and out of custom resources and their lists (how they are
// stored and exchanged). Decoding without a target makes a list for a
// document with "items", else a resource.
class JSONCodec final : public runtime::Codec {
 public:
  base::Result<runtime::DecodeResult> Decode(std::string_view data, const runtime::GroupVersionKind* defaults,
                                             const runtime::ObjectPtr& into) const override;
  base::Status Encode(const runtime::Object& obj, std::string* out) const override;
};

const JSONCodec& JSONCodecInstance();

}  // namespace unicorv::extensions_server::registry::customresource
