/*
 * Turns manifest bytes into v1 pods: the bytes are decoded to the internal type, the caller's
 * defaults are applied, the result is validated and then converted. Both decoders share the
 * defaulting and validation step, which runs in that order so that the validator sees the
 * filled-in fields. ApplyDefaults has the work of such a defaults function once a caller binds its
 * source and node. The decoder itself is built on first use, after the API types are installed,
 * and is shared from then on.
 */
#include "pkg/corvlet/config/common.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/api/validation/objectmeta.h"
#include "machinery/reflect/yaml.h"
#include "machinery/runtime/codec.h"
#include "machinery/util/validation/field/field.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/api/install/install.h"
#include "pkg/api/register.h"
#include "pkg/api/v1/conversion.h"
#include "pkg/api/validation/pod.h"
#include "pkg/corvlet/types/types.h"
#include "pkg/util/hash/hash.h"

namespace unicorv::pkg::corvlet::config {
namespace {

namespace field = ::unicorv::machinery::util::validation::field;

// The context is allocated by the member initializer, which runs before the constructor body, so
// Reset has one to work on. Hex finalizes the digest: call Reset before writing again.
class Md5 final : public util::hash::Hasher {
 public:
  Md5() { Reset(); }
  ~Md5() override { EVP_MD_CTX_free(ctx_); }
  void Reset() override { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  void Write(std::string_view d) override { EVP_DigestUpdate(ctx_, d.data(), d.size()); }
  std::string Hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    std::string hex;
    // Two digits per byte keep leading zeros: 0x0a gives "0a", so the 16 bytes of an MD5 digest
    // give 32 characters.
    for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
    return hex;
  }

 private:
  EVP_MD_CTX* ctx_ = EVP_MD_CTX_new();
};

const machinery::runtime::Decoder& Decoder() {
  static const std::shared_ptr<const machinery::runtime::Decoder> d = [] {
    api::install::InstallDefault();
    return api::Codecs().UniversalDecoder();
  }();
  return *d;
}

std::string KindOf(const machinery::runtime::Object& obj) { return obj.TypeName(); }

// Every field error, in order, as a plain list: "[a b]".
std::string ErrorListText(const field::ErrorList& errs) {
  std::vector<std::string> texts;
  texts.reserve(errs.size());
  for (const auto& e : errs) texts.push_back(e.String());
  return fmt::format("[{}]", fmt::join(texts, " "));
}

base::Status DefaultAndValidate(api::Pod* pod, const DefaultFunc& defaults) {
  // A failure of the defaults function is returned as it is, without the "invalid pod" prefix that
  // marks validation errors.
  UNICORV_RETURN_IF_ERROR(defaults(pod));
  auto errs = api::validation::ValidatePod(*pod);
  // A manifest may set its own UID, and the UID names the pod's directories
  // on the node (its volumes, its logs): it must be one path element.
  const std::string& uid = pod->ObjectMeta.UID;
  for (const std::string& m : machinery::api::validation::IsValidPathSegmentName(uid)) {
    errs.push_back(field::Invalid(field::NewPath("metadata", "uid"), uid, m));
  }
  if (!errs.empty()) {
    return base::InvalidArgument(fmt::format("invalid pod: {}", ErrorListText(errs)));
  }
  return base::OkStatus();
}

}  // namespace

std::string GeneratePodName(const std::string& name, const std::string& node_name) {
  return name + "-" + node_name;
}

std::string GetSelfLink(const std::string& name, const std::string& ns) {
  return fmt::format("/api/v1/namespaces/{}/pods/{}", ns.empty() ? "default" : ns, name);
}

// The order of the steps matters: the UID is hashed first, from the pod as decoded, and the self
// link is built last, from the final name and namespace. "web" without a namespace on "node1" ends
// up as "web-node1" with the link /api/v1/namespaces/default/pods/web-node1.
base::Status ApplyDefaults(api::Pod* pod, const std::string& source, bool is_file, const std::string& node_name) {
  auto& meta = pod->ObjectMeta;
  if (meta.UID.empty()) {
    Md5 h;
    if (is_file) {
      // The path and the node are part of a file pod's identity, so one manifest under two paths
      // gives two UIDs. For a URL the node name is not added.
      h.Write("host:" + node_name);
      h.Write("file:" + source);
    } else {
      h.Write("url:" + source);
    }
    // Moving this below the name, namespace or node assignments would give the same manifest a
    // different UID.
    h.Write(util::hash::DeepDump(machinery::reflect::TypeOf<api::Pod>(), pod));
    meta.UID = h.Hex();
    UNICORV_V(5)("Generated UID {} pod {} from {}", base::strings::Quote(meta.UID), base::strings::Quote(meta.Name),
                 source);
  }
  meta.Name = GeneratePodName(meta.Name, node_name);
  UNICORV_V(5)("Generated Name {} for UID {} from URL {}", base::strings::Quote(meta.Name),
               base::strings::Quote(meta.UID), source);
  if (meta.Namespace.empty()) meta.Namespace = "default";
  UNICORV_V(5)("Using namespace {} for pod {} from {}", base::strings::Quote(meta.Namespace),
               base::strings::Quote(meta.Name), source);
  pod->Spec.NodeName = node_name;
  meta.SelfLink = GetSelfLink(meta.Name, meta.Namespace);
  meta.Annotations[types::kConfigHashAnnotationKey] = meta.UID;
  if (is_file) {
    // With no key set, Exists matches every taint key, so NoExecute taints do not evict a file
    // pod.
    api::helper::AddOrUpdateTolerationInPod(pod, api::Toleration{.Operator = "Exists", .Effect = "NoExecute"});
  }
  pod->Status.Phase = "Pending";
  return base::OkStatus();
}

Decoded<v1::Pod> TryDecodeSinglePod(std::string_view data, const DefaultFunc& defaults) {
  Decoded<v1::Pod> out;
  std::string json;
  if (auto st = machinery::reflect::YamlToJson(data, &json); !st.ok()) {
    out.error = st;
    return out;
  }
  auto obj = machinery::runtime::Decode(Decoder(), json);
  if (!obj.ok()) {
    out.error = obj.status();
    return out;
  }
  api::Pod* pod = (*obj)->As<api::Pod>();
  if (pod == nullptr) {
    out.error = base::InvalidArgument(fmt::format("invalid pod: {}", KindOf(**obj)));
    return out;
  }
  // Set before validation: a pod with bad fields is reported as parsed with an error, while
  // undecodable bytes or another kind leave it false.
  out.parsed = true;
  out.error = DefaultAndValidate(pod, defaults);
  if (out.error.ok()) out.error = api::v1::Convert_api_Pod_To_v1_Pod(*pod, &out.value);
  return out;
}

Decoded<v1::PodList> TryDecodePodList(std::string_view data, const DefaultFunc& defaults) {
  Decoded<v1::PodList> out;
  auto obj = machinery::runtime::Decode(Decoder(), data);
  if (!obj.ok()) {
    out.error = obj.status();
    return out;
  }
  api::PodList* list = (*obj)->As<api::PodList>();
  if (list == nullptr) {
    out.error = base::InvalidArgument(fmt::format("invalid pods list: {}", KindOf(**obj)));
    return out;
  }
  out.parsed = true;
  // The first bad pod ends the call before the conversion, so the value then holds none of the
  // list's pods.
  for (auto& pod : list->Items) {
    out.error = DefaultAndValidate(&pod, defaults);
    if (!out.error.ok()) return out;
  }
  out.error = api::v1::Convert_api_PodList_To_v1_PodList(*list, &out.value);
  return out;
}

}  // namespace unicorv::pkg::corvlet::config
