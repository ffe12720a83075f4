/*
 * Checks the installed core group end to end through the process-wide registry, codecs and
 * parameter codec. One test follows a v1 pod from JSON through defaulting to the internal form,
 * and the other sends log options to query parameters and back. Both install first, and because
 * the state is shared by the whole process they can run in either order.
 */
#include "pkg/api/install/install.h"

#include "gtest/gtest.h"
#include "machinery/api/meta/restmapper.h"
#include "machinery/reflect/json.h"
#include "pkg/api/register.h"
#include "pkg/api/types.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::api::install {
namespace {

namespace runtime = machinery::runtime;

TEST(Install, CoreGroupDecodesDefaultsAndConvertsToInternal) {
  InstallDefault();
  InstallDefault();  // a second call changes nothing
  EXPECT_TRUE(Registry().IsRegistered(""));
  auto mapper = Registry().RESTMapper();
  ASSERT_NE(mapper, nullptr);
  // These are the four kinds that Install lists as root-scoped; Pod, below, stands for the kinds
  // it doesn't list.
  for (const char* kind : {"Node", "Namespace", "PersistentVolume", "ComponentStatus"}) {
    auto m = mapper->RESTMappingFor({"", kind});
    ASSERT_TRUE(m.ok()) << kind;
    EXPECT_EQ(m.value.Scope, machinery::api::meta::RootScope()) << kind;
  }
  auto pods = mapper->RESTMappingFor({"", "Pod"});
  ASSERT_TRUE(pods.ok());
  EXPECT_EQ(pods.value.Scope, machinery::api::meta::NamespaceScope());

  auto decoder = Codecs().UniversalDecoder();
  // Uses v1 spellings that differ from the internal record: hostNetwork sits directly in the spec,
  // and the account is given only as serviceAccount. No pull policy or DNS policy is set, so those
  // must come from defaulting.
  std::string text =
      R"({"kind":"Pod","apiVersion":"v1","metadata":{"name":"p"},"spec":{"hostNetwork":true,)"
      R"("serviceAccount":"robot","containers":[{"name":"c","image":"app"}]}})";
  auto obj = decoder->Decode(text, nullptr, nullptr);
  ASSERT_TRUE(obj.ok()) << obj.status().message();
  // As is asked for the internal type, so a decoder that stopped at the v1 object would be caught
  // here.
  const auto* pod = obj->object->As<api::Pod>();
  ASSERT_NE(pod, nullptr);
  EXPECT_EQ(pod->Spec.ServiceAccountName, "robot");
  // The v1 field moves from the spec into the internal security context during conversion.
  EXPECT_TRUE(pod->Spec.SecurityContext->HostNetwork);
  EXPECT_EQ(pod->Spec.Containers[0].ImagePullPolicy, "Always");  // defaulted before conversion
  EXPECT_EQ(pod->Spec.DNSPolicy, "ClusterFirst");
}

// Previous is left unset on purpose, to show that an empty option produces no query key at all.
TEST(Install, ParameterCodecWritesLogOptionsAsQueryKeys) {
  InstallDefault();
  api::PodLogOptions opts;
  opts.Container = "app";
  opts.Follow = true;
  opts.TailLines = 10;
  opts.LimitBytes = 4096;
  auto values = ParameterCodec().EncodeParameters(runtime::MakeObject(opts), {"", "v1"});
  ASSERT_TRUE(values.ok()) << values.status().message();
  // Each key maps to a list of strings, so numbers and booleans are compared as text: 10 becomes
  // "10" and true becomes "true".
  EXPECT_EQ(values->at("container"), std::vector<std::string>{"app"});
  EXPECT_EQ(values->at("follow"), std::vector<std::string>{"true"});
  EXPECT_EQ(values->at("tailLines"), std::vector<std::string>{"10"});
  EXPECT_EQ(values->at("limitBytes"), std::vector<std::string>{"4096"});
  EXPECT_EQ(values->count("previous"), 0u);

  // The target starts as a fresh object, so the values checked below can only have come from the
  // query parameters.
  runtime::Object back = runtime::Object::New(machinery::reflect::TypeOf<api::PodLogOptions>());
  ASSERT_TRUE(ParameterCodec().DecodeParameters(*values, {"", "v1"}, &back).ok());
  EXPECT_EQ(back.As<api::PodLogOptions>()->TailLines, 10);
  EXPECT_EQ(back.As<api::PodLogOptions>()->Container, "app");
}

}  // namespace
}  // namespace unicorv::pkg::api::install
