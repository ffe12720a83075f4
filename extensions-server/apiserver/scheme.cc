/*
 * Holds the one process-wide set of group registry, registration manager, scheme and codecs behind
 * the accessors. The first call to any of them builds the whole set in the Globals constructor,
 * and later calls return references into the same object. The constructor's order matters: the
 * manager has to exist before the group is installed, and the codec factory comes after the types
 * are registered. DefinitionsStorageCodec is a second lazily made object, built on Codecs().
 */
#include "extensions-server/apiserver/scheme.h"

#include <memory>

#include "extensions-server/apis/apiextensions/install/install.h"
#include "extensions-server/apis/apiextensions/types.h"
#include "machinery/apis/meta/v1/register.h"
#include "machinery/apis/meta/v1/register.h"
#include "machinery/apis/meta/v1/types.h"
#include "extensions-server/registry/customresource/types.h"
#include "machinery/runtime/serializer/versioning/versioning.h"

namespace unicorv::extensions_server::apiserver {

namespace runtime = machinery::runtime;
namespace metav1 = machinery::apis::meta::v1;

namespace {

// The codec factory is given the address of the scheme member, so a Globals must stay where it was
// constructed.
struct Globals {
  machinery::machinery::announced::APIGroupFactoryRegistry registry;
  std::unique_ptr<machinery::machinery::registered::APIRegistrationManager> manager;
  runtime::Scheme scheme;
  std::unique_ptr<runtime::serializer::CodecFactory> codecs;

  Globals() {
    // Every version of the group this server knows is enabled, whatever
    // CORV_API_VERSIONS says.
    manager = machinery::machinery::registered::APIRegistrationManager::NewOrDie("");
    // Install fills all three objects, hence the manager made just before it.
    apis::apiextensions::install::Install(&registry, manager.get(), &scheme);
    const runtime::GroupVersion unversioned("", "v1");
    metav1::AddToGroupVersion(&scheme, unversioned);
    // These kinds are registered under the empty group and "v1", the same group version that
    // received the metadata kinds above.
    scheme.AddUnversionedTypes<metav1::Status, metav1::WatchEvent, metav1::APIVersions, metav1::APIGroupList,
                               metav1::APIGroup, metav1::APIResourceList>(unversioned);
    // Custom resources pass the versioning codecs unconverted.
    machinery::runtime::serializer::versioning::RegisterPassThroughType(
        machinery::reflect::TypeOf<registry::customresource::CustomResource>());
    // The list type needs its own entry, since the registration above covers single objects only.
    machinery::runtime::serializer::versioning::RegisterPassThroughType(
        machinery::reflect::TypeOf<registry::customresource::CustomResourceList>());
    codecs = std::make_unique<runtime::serializer::CodecFactory>(&scheme);
  }
};

// Initialised once even when threads race for the first call, and never deleted, so the references
// handed out stay valid through process exit.
Globals& G() {
  static Globals* g = new Globals();
  return *g;
}

}  // namespace

runtime::Scheme& Scheme() { return G().scheme; }
const runtime::serializer::CodecFactory& Codecs() { return *G().codecs; }
machinery::machinery::registered::APIRegistrationManager& Registry() { return *G().manager; }
machinery::machinery::announced::APIGroupFactoryRegistry& GroupFactoryRegistry() { return G().registry; }

std::shared_ptr<const runtime::Codec> DefinitionsStorageCodec() {
  // The lambda runs on the first call only; later callers share the same codec.
  static const auto codec = [] {
    const auto& f = Codecs();
    auto [info, found] = runtime::SerializerInfoForMediaType(f.SupportedMediaTypes(), "application/json");
    // Writes are fixed to v1beta1 of the definitions group, while reads go through the universal
    // deserializer.
    return std::shared_ptr<const runtime::Codec>(f.CodecForVersions(
        info.Serializer, f.UniversalDeserializer(), std::make_shared<runtime::GroupVersion>(apis::apiextensions::kGroupName, "v1beta1"),
        nullptr));
  }();
  return codec;
}

}  // namespace unicorv::extensions_server::apiserver
