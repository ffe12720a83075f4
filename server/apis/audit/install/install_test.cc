/*
 * Tests the audit group as installed into a registry, manager and scheme of the test's own. An
 * event is encoded to its exact v1alpha1 JSON, and a policy written in YAML is decoded to the
 * internal record. The order of the levels is checked separately, without the fixture.
 */
#include "server/apis/audit/install/install.h"

#include <gtest/gtest.h>

#include "machinery/runtime/serializer/codec_factory.h"
#include "server/apis/audit/types.h"
#include "server/apis/audit/v1alpha1/register.h"

namespace unicorv::server::apis::audit {
namespace {

namespace runtime = machinery::runtime;

class AuditGroupTest : public ::testing::Test {
 protected:
  // The manager is created first because Install is handed its raw pointer. The test library
  // builds a new fixture for each test, so registrations made in one do not reach the next.
  void SetUp() override {
    manager_ = machinery::machinery::registered::APIRegistrationManager::NewOrDie("");
    install::Install(&registry_, manager_.get(), &scheme_);
  }
  machinery::machinery::announced::APIGroupFactoryRegistry registry_;
  std::unique_ptr<machinery::machinery::registered::APIRegistrationManager> manager_;
  runtime::Scheme scheme_;
};

TEST_F(AuditGroupTest, EventWireForm) {
  EXPECT_TRUE(scheme_.Recognizes({kGroupName, "v1alpha1", "Event"}));
  EXPECT_TRUE(scheme_.Recognizes({kGroupName, "v1alpha1", "PolicyList"}));
  EXPECT_TRUE(manager_->IsEnabledVersion(v1alpha1::SchemeGroupVersion()));

  Event e;
  e.Level = kLevelRequest;
  // 1500000000 seconds after the epoch is 2017-07-14T02:40:00 in UTC, the text expected below;
  // naming the zone keeps the result independent of the machine's own.
  e.Timestamp = metav1::Time::Unix(1500000000, 0, metav1::Zone::kUTC);
  e.AuditID = "id-1";
  e.Stage = kStageResponseComplete;
  e.RequestURI = "/api/v1/namespaces/team/pods";
  e.Verb = "create";
  // The impersonated user, source addresses and response fields stay unset and must be missing
  // from the output, since their field names carry omitempty.
  e.ObjectRef = ObjectReference{.Resource = "pods", .Namespace = "team", .APIVersion = "/v1"};
  e.RequestObject = runtime::Unknown{.Raw = machinery::reflect::Bytes(std::string(R"({"a":1})")),
                                     .ContentType = runtime::kContentTypeJSON};
  runtime::serializer::CodecFactory codecs(&scheme_);
  // The codec targets v1alpha1, which is why the output has a kind and an apiVersion although the
  // test never fills in TypeMeta.
  auto codec = codecs.LegacyCodec({v1alpha1::SchemeGroupVersion()});
  std::string out;
  ASSERT_TRUE(codec->Encode(runtime::Object::From(e), &out).ok());
  // metadata and user are always written; the request body is embedded as is.
  EXPECT_EQ(out,
            R"({"kind":"Event","apiVersion":"audit.cvz.internal/v1alpha1","metadata":{"creationTimestamp":null},)"
            R"("level":"Request","timestamp":"2017-07-14T02:40:00Z","auditID":"id-1","stage":"ResponseComplete",)"
            R"("requestURI":"/api/v1/namespaces/team/pods","verb":"create","user":{},)"
            R"("objectRef":{"resource":"pods","namespace":"team","apiVersion":"/v1"},"requestObject":{"a":1}})"
            "\n");
}

TEST_F(AuditGroupTest, PolicyDecodesToInternal) {
  runtime::serializer::CodecFactory codecs(&scheme_);
  auto r = codecs.UniversalDecoder()->Decode(R"(apiVersion: audit.cvz.internal/v1alpha1
kind: Policy
rules:
- level: Metadata
  userGroups: ["system:nodes"]
  resources:
  - group: ""
    resources: ["pods"]
- level: None
  nonResourceURLs: ["/healthz*"]
)",
                                             nullptr, nullptr);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  const Policy* p = r->object->As<Policy>();
  ASSERT_NE(p, nullptr);
  // Asserted rather than expected, because the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(p->Rules.size(), 2u);
  EXPECT_EQ(p->Rules[0].Resources, (std::vector<GroupResources>{{"", {"pods"}}}));
  EXPECT_EQ(p->Rules[1].NonResourceURLs, (std::vector<std::string>{"/healthz*"}));
}

TEST(LevelTest, RanksAndUnknownTexts) {
  EXPECT_TRUE(Less(kLevelNone, kLevelMetadata));
  EXPECT_TRUE(Less(kLevelRequest, kLevelRequestResponse));
  EXPECT_FALSE(Less(kLevelRequest, kLevelRequest));
  // An unknown text ranks like None.
  EXPECT_TRUE(Less("Verbose", kLevelMetadata));
  // Holding in both directions shows that the two ranks are equal, not merely that one is no
  // lower.
  EXPECT_TRUE(GreaterOrEqual("Verbose", kLevelNone));
  EXPECT_TRUE(GreaterOrEqual(kLevelNone, "Verbose"));
}

}  // namespace
}  // namespace unicorv::server::apis::audit
