// Pending initializers from the configuration, and who may set or change
// them.
#include "plugin/pkg/admission/initialization/admission.h"

#include <gtest/gtest.h>

#include "machinery/api/errors/errors.h"
#include "pkg/api/types.h"
#include "server/admission/attributes.h"

namespace unicorv::plugin::pkg::admission::initialization {
namespace {

namespace apierrors = machinery::api::errors;
namespace api = ::unicorv::pkg::api;
namespace metav1 = machinery::apis::meta::v1;
namespace user = server::authentication::user;
using machinery::runtime::MakeObject;
using sadmission::AttributesRecord;
using sadmission::Operation;

// Returns whatever answer holds at the moment of the call, so a test can swap the configuration or
// put an error in its place between two Admit calls without touching the plugin.
class FixedSource final : public ConfigSource {
 public:
  configuration::Configured<registration::InitializerConfiguration> Initializers() override { return answer; }
  configuration::Configured<registration::InitializerConfiguration> answer;
};

// Builds an initializer with a single rule: the given group, a wildcard in the middle list and the
// given resource. Passing "*" as the resource covers the whole group, as the "apps" entry of the
// fixture does.
registration::Initializer Init(const std::string& name, std::string group, std::string resource) {
  registration::Initializer i;
  i.Name = name;
  i.Rules = {{{std::move(group)}, {"*"}, {std::move(resource)}}};
  return i;
}

metav1::Initializers Pending(std::vector<std::string> names) {
  // Pending starts as an empty vector because the loop below writes through it with ->. Names keep
  // the order given, which the comparisons in the create cases depend on.
  metav1::Initializers out{.Pending = std::vector<metav1::Initializer>{}};
  for (auto& n : names) out.Pending->push_back({std::move(n)});
  return out;
}

// Leaves metadata.initializers unset unless a value is passed. The create cases treat unset and
// present but empty as different inputs: the first gets the configured initializers, the second
// counts as initialized.
api::Pod Pod(std::optional<metav1::Initializers> inits = std::nullopt) {
  api::Pod p;
  p.ObjectMeta.Name = "web";
  p.ObjectMeta.Namespace = "team";
  p.ObjectMeta.Initializers = std::move(inits);
  return p;
}

class InitializersTest : public ::testing::Test {
 protected:
  InitializersTest() : source_(std::make_shared<FixedSource>()) {
    registration::InitializerConfiguration config;
    // Two entries match pods, so the cases can check that both are added and in this order. The
    // third matches by group alone.
    config.Initializers = {Init("podimage.example.com", "", "pods"), Init("sidecar.example.com", "", "pods"),
                           Init("apps.example.com", "apps", "*")};
    source_->answer.config = std::make_shared<const registration::InitializerConfiguration>(config);
    plugin_.SetConfigSource(source_);
    // Allows one combination only: verb "initialize", user "initializer", resource "pods". The
    // user is tested before GetName is called, so a request without one is denied.
    plugin_.SetAuthorizer(authorizer::MakeAuthorizerFunc([](const auto&, const authorizer::Attributes& r) {
      return r.GetVerb() == "initialize" && r.GetUser() && r.GetUser()->GetName() == "initializer" &&
                     r.GetResource() == "pods"
                 ? authorizer::Decision::Allow()
                 : authorizer::Decision::Deny();
    }));
  }
  // The defaults describe a core group pod request without a subresource. The plugin edits the
  // object behind obj in place, so a caller that keeps the pointer can read the result from it
  // afterwards.
  sadmission::Error Admit(const std::string& who, Operation op, const machinery::runtime::ObjectPtr& obj,
                          machinery::runtime::ObjectPtr old = nullptr, std::string resource = "pods",
                          std::string group = "", std::string sub = "") {
    // The kind is a fixed "X" and the object is a Pod even when the resource is "deployments", so
    // these cases pass only if initializers are picked by group and resource.
    AttributesRecord a({group, "v1", "X"}, "team", "web", {group, "v1", resource}, sub, op, obj, std::move(old),
                       std::make_shared<user::DefaultInfo>(who, "", std::vector<std::string>{}));
    return plugin_.Admit({}, a);
  }

  // Shared with plugin_, so a new answer set here is what the plugin sees on its next call.
  std::shared_ptr<FixedSource> source_;
  Plugin plugin_;
};

TEST_F(InitializersTest, CreatesGetTheConfiguredInitializers) {
  // An error converts to true, so this requires that the fixture has set both the authorizer and
  // the configuration source before the cases run.
  ASSERT_FALSE(plugin_.Validate());
  struct Case {
    const char* what;
    std::string who;
    std::optional<metav1::Initializers> given;
    std::string resource, group, sub;
    std::optional<metav1::Initializers> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a pod gets every pod initializer in order", "alice", std::nullopt, "pods", "", "",
       Pending({"podimage.example.com", "sidecar.example.com"}), ""},
      {"a group wildcard", "alice", std::nullopt, "deployments", "apps", "", Pending({"apps.example.com"}), ""},
      {"an unconfigured resource", "alice", std::nullopt, "configmaps", "", "", std::nullopt, ""},
      {"a subresource is left alone", "alice", std::nullopt, "pods", "", "status", std::nullopt, ""},
      {"initializers set without the permission", "alice", Pending({"mine.example.com"}), "pods", "", "",
       Pending({"mine.example.com"}),
       R"(pods "web" is forbidden: must have the initialize permission to set initializers)"},
      {"initializers set with it are kept", "initializer", Pending({"mine.example.com"}), "pods", "", "",
       Pending({"mine.example.com"}), ""},
      {"an empty section means initialized", "alice", metav1::Initializers{}, "pods", "", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto obj = MakeObject(Pod(c.given));
    // Only the creates' own object is passed; the old object is null.
    auto err = Admit(c.who, Operation::kCreate, obj, nullptr, c.resource, c.group, c.sub);
    EXPECT_EQ(err.Text(), c.error);
    // A refused create must be a Forbidden error, and its row ends here: want is compared only for
    // rows that are admitted.
    if (err) {
      EXPECT_TRUE(apierrors::IsForbidden(err));
      continue;
    }
    // The whole optional is compared, so for "an empty section means initialized" the section must
    // be gone afterwards, not just empty.
    EXPECT_EQ(obj->As<api::Pod>()->ObjectMeta.Initializers, c.want);
  }
}

TEST_F(InitializersTest, ConfigurationErrors) {
  // The disabled sentinel is the one configuration error that lets a create through, with the pod
  // left without initializers.
  source_->answer = {nullptr, sadmission::Error(base::Sentinel<configuration::kErrDisabled>())};
  auto obj = MakeObject(Pod());
  EXPECT_FALSE(Admit("alice", Operation::kCreate, obj)) << "no registration API: no initializers";
  EXPECT_FALSE(obj->As<api::Pod>()->ObjectMeta.Initializers);

  // A configuration that is not ready must fail the create instead. Admitting the pod here would
  // let it skip its initializers.
  source_->answer = {nullptr, sadmission::Error(base::Sentinel<configuration::kErrNotReady>())};
  auto err = Admit("alice", Operation::kCreate, MakeObject(Pod()));
  EXPECT_TRUE(apierrors::IsInternalError(err)) << err.Text();
}

// The last row uses the permitted user on purpose: it shows that the permission does not help once
// the old object has no initializers left.
TEST_F(InitializersTest, UpdatesChangeInitializersOnlyWithThePermission) {
  struct Case {
    const char* what;
    std::string who;
    std::optional<metav1::Initializers> before, after;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unchanged needs nothing", "alice", Pending({"a.example.com"}), Pending({"a.example.com"}), ""},
      {"an initializer removes itself", "initializer", Pending({"a.example.com", "b.example.com"}),
       Pending({"b.example.com"}), ""},
      {"others may not", "alice", Pending({"a.example.com", "b.example.com"}), Pending({"b.example.com"}),
       R"(pods "web" is forbidden: must have the initialize permission to modify initializers)"},
      {"an initialized object stays so", "initializer", std::nullopt, Pending({"a.example.com"}),
       R"(pods "web" is forbidden: metadata.initializers: field is immutable once initialization has completed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The new object goes first and the old one second, so after and before appear in reverse of
    // their order in Case.
    EXPECT_EQ(Admit(c.who, Operation::kUpdate, MakeObject(Pod(c.after)), MakeObject(Pod(c.before))).Text(), c.error);
  }
}

// Uses a bare plugin and adds the authorizer between the two checks, which fixes the order in
// which missing parts are reported.
TEST(InitializersPlugin, ValidateNamesWhatIsMissing) {
  Plugin p;
  EXPECT_EQ(p.Validate().Text(), "missing authorizer");
  p.SetAuthorizer(authorizer::MakeAuthorizerFunc([](const auto&, const auto&) { return authorizer::Decision::Allow(); }));
  EXPECT_EQ(p.Validate().Text(), "missing initializer configuration source");
}

}  // namespace
}  // namespace unicorv::plugin::pkg::admission::initialization
