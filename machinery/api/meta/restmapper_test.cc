/*
 * Checks kind-to-resource guessing, lookups in the default mapper, and how the multi and priority
 * mappers combine or choose between answers. TwoVersionMapper and Single build small filled
 * mappers, while subclasses of DefaultRESTMapper override chosen lookups to force failures or
 * empty answers. Many expectations compare whole error texts, so spaces, letter case and listing
 * order are part of what is tested.
 */
#include "machinery/api/meta/restmapper.h"

#include <gtest/gtest.h>

#include "machinery/api/meta/multirestmapper.h"

namespace unicorv::machinery::api::meta {
namespace {

using GVR = schema::GroupVersionResource;
using GVK = schema::GroupVersionKind;
using GV = schema::GroupVersion;

// Covers the plural rules: a plain s, es after s, ies for y, and names ending in endpoints, which
// stay as they are.
TEST(UnsafeGuessKindToResource, Plurals) {
  struct Case {
    std::string kind, plural, singular;
  } cases[] = {{"Pod", "pods", "pod"},
               {"Ingress", "ingresses", "ingress"},
               {"NetworkPolicy", "networkpolicies", "networkpolicy"},
               {"Status", "statuses", "status"},
               {"Endpoints", "endpoints", "endpoints"},
               {"FooEndpoints", "fooendpoints", "fooendpoints"},
               {"", "", ""}};
  for (const Case& c : cases) {
    auto [plural, singular] = UnsafeGuessKindToResource(GVK{"g", c.kind.empty() ? "" : "v1", c.kind});
    EXPECT_EQ(plural.Resource, c.plural);
    EXPECT_EQ(singular.Resource, c.singular);
    // The input still has the group g, so an empty result shows that the group is dropped as well.
    if (c.kind.empty()) EXPECT_TRUE(plural.Empty());
  }
}

// Adds v1beta1 before v1beta2 while the default list prefers v1beta2, so tests can tell ranking
// from insertion order. Endpoints exists in one version only and has the root scope.
std::shared_ptr<DefaultRESTMapper> TwoVersionMapper() {
  auto m = std::make_shared<DefaultRESTMapper>(std::vector<GV>{GV("g", "v1beta2"), GV("g", "v1beta1")}, nullptr);
  m->Add(GVK{"g", "v1beta1", "Thing"}, NamespaceScope());
  m->Add(GVK{"g", "v1beta2", "Thing"}, NamespaceScope());
  m->Add(GVK{"g", "v1beta1", "Endpoints"}, RootScope());
  return m;
}

TEST(DefaultRESTMapper, ResourcesAndKindsInPreferredOrder) {
  auto m = TwoVersionMapper();
  auto kinds = m->KindsFor(GVR{"", "", "things"});
  ASSERT_TRUE(kinds.ok());
  EXPECT_EQ(kinds.value, (std::vector<GVK>{{"g", "v1beta2", "Thing"}, {"g", "v1beta1", "Thing"}}));
  // The internal version is cleared and THING becomes thing, which matches the singular in both
  // versions; the answers are still plurals.
  auto res = m->ResourcesFor(GVR{"", "__internal", "THING"});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.value, (std::vector<GVR>{{"g", "v1beta2", "things"}, {"g", "v1beta1", "things"}}));
  auto ep = m->ResourcesFor(GVR{"", "", "endpoints"});
  ASSERT_TRUE(ep.ok());
  // For endpoints the plural and the singular are the same record, and it must be listed once.
  EXPECT_EQ(ep.value.size(), 1u);
  EXPECT_EQ(m->ResourceSingularizer("endpoints").value, "endpoints");
  // Both versions of things share the singular thing, so two matches are no conflict here.
  EXPECT_EQ(m->ResourceSingularizer("things").value, "thing");

  auto amb = m->ResourceFor(GVR{"", "", "things"});
  ASSERT_FALSE(amb.ok());
  // The two spaces after the opening brace are the empty group and version. The matches stand in
  // preferred order.
  EXPECT_EQ(amb.error.Text(), "{  things} matches multiple resources [{g v1beta2 things} {g v1beta1 things}]");
  ASSERT_NE(amb.error.As<AmbiguousResourceError>(), nullptr);
  // Group prefix walk only when no exact group matches.
  auto prefix = m->ResourcesFor(GVR{"", "", "thing"});
  EXPECT_TRUE(prefix.ok());
  auto by_prefix = m->KindsFor(GVR{"", "", "thing"});
  EXPECT_TRUE(by_prefix.ok());
}

// Two kinds whose guessed plurals meet: Status gives statuses, and so does
// Statuse. The singular is then not one name, and the failure hands back
// the name it was asked about.
TEST(DefaultRESTMapper, SingularizerRefusesTwoSingulars) {
  DefaultRESTMapper m({GV("a", "v1"), GV("b", "v1")}, nullptr);
  m.Add(GVK{"a", "v1", "Status"}, NamespaceScope());
  // The second kind sits in another group because, within one group version, its plural would
  // overwrite the entry of the first.
  m.Add(GVK{"b", "v1", "Statuse"}, NamespaceScope());
  auto s = m.ResourceSingularizer("statuses");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.value, "statuses");
  // Group a comes first in the default list, which fixes the order in this text.
  EXPECT_EQ(s.error.Text(), "multiple possible singular resources ([{a v1 statuses} {b v1 statuses}]) found for statuses");
  auto missing = m.ResourceSingularizer("nothings");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.value, "nothings");
  EXPECT_TRUE(IsNoMatchError(missing.error));
  // Each singular alone still answers.
  EXPECT_EQ(m.ResourceSingularizer("status").value, "status");
}

// The registered group is extensions.corv, and the lookups give only its beginning, so they
// succeed through the prefix search.
TEST(DefaultRESTMapper, GroupPrefixMatching) {
  DefaultRESTMapper m({GV("extensions.corv", "v1")}, nullptr);
  m.Add(GVK{"extensions.corv", "v1", "Deployment"}, NamespaceScope());
  auto r = m.ResourcesFor(GVR{"extensions", "", "deployments"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value[0].Group, "extensions.corv");
  // A singular name works as well, since both spellings lead to the kind.
  auto k = m.KindFor(GVR{"extensions", "", "deployment"});
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k.value.Kind, "Deployment");
  // The text x does not begin extensions.corv, so the prefix search finds nothing either.
  auto none = m.KindsFor(GVR{"x", "", "deployments"});
  EXPECT_TRUE(IsNoMatchError(none.error));
  EXPECT_EQ(none.error.Text(), "no matches for {x  deployments}");
  // A missing resource name is refused before any search, with a plain error instead of a no-match
  // one.
  EXPECT_EQ(m.ResourcesFor(GVR{"", "", ""}).error.Text(), "a resource must be present, got: {  }");
}

// A resource lookup names the partial as it matched it (lower case, the
// internal version as any), a kind lookup as the caller wrote it.
TEST(DefaultRESTMapper, NoMatchAndAmbiguityTexts) {
  auto m = TwoVersionMapper();
  EXPECT_EQ(m->ResourcesFor(GVR{"", "__internal", "Missing"}).error.Text(), "no matches for {  missing}");
  EXPECT_EQ(m->KindsFor(GVR{"", "__internal", "Missing"}).error.Text(), "no matches for { __internal Missing}");
  auto amb = m->KindFor(GVR{"", "", "Things"});
  ASSERT_NE(amb.error.As<AmbiguousResourceError>(), nullptr);
  // Things keeps its capital here although the lookup compared it in lower case.
  EXPECT_EQ(amb.error.Text(), "{  Things} matches multiple kinds [g/v1beta2, Kind=Thing g/v1beta1, Kind=Thing]");
  EXPECT_TRUE(amb.value.Empty());
}

TEST(DefaultRESTMapper, RESTMappings) {
  auto m = TwoVersionMapper();
  // With no version named, the first default version that holds the kind is taken, which is
  // v1beta2.
  auto one = m->RESTMappingFor({"g", "Thing"});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one.value.GroupVersionKind.Version, "v1beta2");
  EXPECT_EQ(one.value.Resource, "things");
  EXPECT_EQ(one.value.Scope->Name(), "namespace");
  auto all = m->RESTMappings({"g", "Thing"});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all.value.size(), 2u);
  EXPECT_EQ(all.value[1].GroupVersionKind.Version, "v1beta1");
  // The empty and internal versions are passed over, so this list counts as naming no version and
  // the defaults apply.
  EXPECT_EQ(m->RESTMappingFor({"g", "Thing"}, {"", "__internal"}).value.GroupVersionKind.Version, "v1beta2");
  // v9 is not registered and is skipped; v1beta1 is, so it wins over the preferred v1beta2.
  EXPECT_EQ(m->RESTMappingFor({"g", "Thing"}, {"v9", "v1beta1"}).value.GroupVersionKind.Version, "v1beta1");

  // A named version that is unknown does not fall back to the defaults. The error leaves the
  // version out, hence "g/" with nothing after the slash.
  auto no_version = m->RESTMappingFor({"g", "Thing"}, {"v9"});
  ASSERT_NE(no_version.error.As<NoKindMatchError>(), nullptr);
  EXPECT_EQ(no_version.error.Text(), "no matches for g/, Kind=Thing");
  // Here the group has default versions but the kind is in none of them, which gives the resource
  // error, with the kind's name in the resource position.
  auto unknown = m->RESTMappingFor({"g", "Other"});
  ASSERT_NE(unknown.error.As<NoResourceMatchError>(), nullptr);
  EXPECT_EQ(unknown.error.Text(), "no matches for {g  Other}");
  EXPECT_FALSE(IsNoMatchError(Error()));

  // The kind is registered, so the lookup gets as far as the callback, and the callback's text
  // ends up inside the mapper's own message.
  DefaultRESTMapper failing({GV("g", "v1")}, [](const GV&) {
    return MapResult<VersionInterfaces>{{}, Error(base::Internal("boom"))};
  });
  failing.Add(GVK{"g", "v1", "Thing"}, RootScope());
  EXPECT_EQ(failing.RESTMappingFor({"g", "Thing"}).error.Text(),
            "the provided version \"g/v1\" has no relevant versions: boom");
}

// Ignored is left out by name and Foreign by its module path. PodList gets no special treatment
// and maps to podlists.
TEST(DefaultRESTMapper, FromKnownTypes) {
  auto m = NewDefaultRESTMapperFromScheme(
      {GV("", "v1")}, nullptr, "pkg/api", {"Ignored"}, {"Node"}, [](const GV&) {
        return std::map<std::string, std::string>{{"Pod", "pkg/api/v1"},
                                                  {"Node", "pkg/api/v1"},
                                                  {"Ignored", "pkg/api/v1"},
                                                  {"PodList", "pkg/api/v1"},
                                                  {"Foreign", "other/v1"}};
      });
  EXPECT_TRUE(m->KindFor(GVR{"", "", "pods"}).ok());
  EXPECT_TRUE(m->KindFor(GVR{"", "", "podlists"}).ok());
  EXPECT_FALSE(m->KindFor(GVR{"", "", "ignoreds"}).ok());
  EXPECT_FALSE(m->KindFor(GVR{"", "", "foreigns"}).ok());
  // Pointer comparison works because RootScope returns the same object on each call.
  EXPECT_EQ(m->RESTMappingFor({"", "Node"}).value.Scope, RootScope());
}

// The default list names the one group version added. Without it, RESTMappings called with no
// version would have no candidates.
std::shared_ptr<DefaultRESTMapper> Single(const std::string& group, const std::string& version,
                                          const std::string& kind) {
  auto m = std::make_shared<DefaultRESTMapper>(std::vector<GV>{GV(group, version)}, nullptr);
  m->Add(GVK{group, version, kind}, NamespaceScope());
  return m;
}

// A member that fails every question with a plain error.
class BrokenMapper : public DefaultRESTMapper {
 public:
  using GVR = schema::GroupVersionResource;
  using GVK = schema::GroupVersionKind;
  BrokenMapper() : DefaultRESTMapper({}, nullptr) {}
  // The inherited ResourceFor and ResourceSingularizer call this override, and KindFor calls the
  // one below, so they fail with the same text.
  MapResult<std::vector<GVR>> ResourcesFor(const GVR&) const override { return {{}, Error(base::Internal("down"))}; }
  MapResult<std::vector<GVK>> KindsFor(const GVR&) const override { return {{}, Error(base::Internal("down"))}; }
  MapResult<RESTMapping> RESTMappingFor(const schema::GroupKind&, const std::vector<std::string>&) const override {
    return {{}, Error(base::Internal("down"))};
  }
  MapResult<std::vector<RESTMapping>> RESTMappings(const schema::GroupKind&,
                                                   const std::vector<std::string>&) const override {
    return {{}, Error(base::Internal("down"))};
  }
};

TEST(MultiRESTMapper, MergesAndPassesOverNoMatch) {
  // Two members with identical content: equal resources merge into one, so ResourceFor is not
  // ambiguous.
  MultiRESTMapper both({Single("", "v1", "Pod"), Single("", "v1", "Pod")});
  auto r = both.ResourcesFor(GVR{"", "", "pods"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.size(), 1u);
  EXPECT_TRUE(both.ResourceFor(GVR{"", "", "pods"}).ok());
  auto amb = both.RESTMappingFor({"", "Pod"});
  ASSERT_NE(amb.error.As<AmbiguousKindError>(), nullptr);
  // RESTMappingFor does not merge in this way. Each member's mapping counts, so the same kind is
  // listed twice.
  EXPECT_EQ(amb.error.As<AmbiguousKindError>()->MatchingKinds.size(), 2u);

  // The first member has no match for pods and is passed over, leaving the second to answer.
  MultiRESTMapper second({Single("apps", "v1", "Deployment"), Single("", "v1", "Pod")});
  EXPECT_TRUE(second.KindFor(GVR{"", "", "pods"}).ok());
  EXPECT_TRUE(second.RESTMappingFor({"", "Pod"}).ok());
  EXPECT_EQ(second.ResourceSingularizer("pods").value, "pod");

  // A plain failure is not a no-match, so it ends the two list lookups. RESTMappingFor still
  // succeeds, because another member gives an answer.
  MultiRESTMapper broken({std::make_shared<BrokenMapper>(), Single("", "v1", "Pod")});
  EXPECT_EQ(broken.ResourcesFor(GVR{"", "", "pods"}).error.Text(), "down");
  EXPECT_TRUE(broken.RESTMappingFor({"", "Pod"}).ok());
  EXPECT_EQ(broken.RESTMappings({"", "Pod"}).error.Text(), "down");

  MultiRESTMapper empty;
  EXPECT_NE(empty.ResourcesFor(GVR{"", "", "pods"}).error.As<NoResourceMatchError>(), nullptr);
  EXPECT_NE(empty.RESTMappingFor({"", "Pod"}).error.As<NoKindMatchError>(), nullptr);
  // With no members, the singularizer returns an empty name and no error, unlike the lookups
  // above.
  auto s = empty.ResourceSingularizer("pods");
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s.value, "");
  // One member with one kind keeps this text fixed, since the default mapper prints its hash table
  // in no set order.
  EXPECT_EQ(MultiRESTMapper({Single("", "v1", "Pod")}).String(),
            "MultiRESTMapper{\n\tDefaultRESTMapper{kindToPluralResource=map[/v1, Kind=Pod:{ v1 pods}]}\n}");
}

// A member whose singularizer fails with its own answer and error.
class FailingSingularizer : public DefaultRESTMapper {
 public:
  // The one word serves as the returned value and as the start of the error text, so a test can
  // see which member was heard.
  explicit FailingSingularizer(std::string answer) : DefaultRESTMapper({}, nullptr), answer_(std::move(answer)) {}
  MapResult<std::string> ResourceSingularizer(const std::string&) const override {
    return {answer_, Error(base::Internal(answer_ + " down"))};
  }

 private:
  std::string answer_;
};

// The cases are failures only, a success between two failures, and no members at all. In the
// first, value and error both come from the last member.
TEST(MultiRESTMapper, SingularizerTakesTheFirstAnswerOrElseTheLastFailure) {
  struct Case {
    std::vector<std::shared_ptr<const RESTMapper>> members;
    std::string want;
    std::string want_error;  // "" for none
  } cases[] = {
      {{std::make_shared<FailingSingularizer>("first"), std::make_shared<FailingSingularizer>("second")},
       "second", "second down"},
      {{std::make_shared<FailingSingularizer>("first"), Single("", "v1", "Pod"),
        std::make_shared<FailingSingularizer>("third")},
       "pod", ""},
      {{}, "", ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto got = MultiRESTMapper(cases[i].members).ResourceSingularizer("pods");
    EXPECT_EQ(got.value, cases[i].want) << i;
    // A result without an error is expected to give an empty text, so the one comparison covers
    // success too.
    EXPECT_EQ(got.error.Text(), cases[i].want_error) << i;
  }
}

TEST(PriorityRESTMapper, PatternsPickOne) {
  auto both = std::make_shared<MultiRESTMapper>(
      std::vector<std::shared_ptr<const RESTMapper>>{Single("extensions", "v1beta1", "Deployment"),
                                                     Single("apps", "v1beta1", "Deployment")});
  // The merged list has extensions first, so getting apps shows that the pattern decided and not
  // the position.
  PriorityRESTMapper p(both, {{"apps", "*", "*"}}, {{"apps", "*", "*"}});
  EXPECT_EQ(p.ResourceFor(GVR{"", "", "deployments"}).value.Group, "apps");
  EXPECT_EQ(p.KindFor(GVR{"", "", "deployments"}).value.Group, "apps");

  // An empty group in a pattern is no wildcard. It matches neither extensions nor apps, so both
  // candidates remain and the lookup stays ambiguous.
  PriorityRESTMapper none(both, {{"", "*", "*"}}, {});
  auto amb = none.ResourceFor(GVR{"", "", "deployments"});
  ASSERT_NE(amb.error.As<AmbiguousResourceError>(), nullptr);
  EXPECT_EQ(amb.error.Text(),
            "{  deployments} matches multiple resources [{extensions v1beta1 deployments} {apps v1beta1 deployments}]");

  auto versions = std::make_shared<DefaultRESTMapper>(std::vector<GV>{GV("g", "v1"), GV("g", "v2")}, nullptr);
  versions->Add(GVK{"g", "v1", "K"}, NamespaceScope());
  versions->Add(GVK{"g", "v2", "K"}, NamespaceScope());
  PriorityRESTMapper pv(versions, {}, {{"g", "v2", "*"}});
  // The pattern prefers v2, yet the caller's v1 is registered and takes precedence over it.
  EXPECT_EQ(pv.RESTMappingFor({"g", "K"}, {"v1"}).value.GroupVersionKind.Version, "v1");
  // v9 is not registered, so the request falls back to the known versions, and the pattern picks
  // v2.
  EXPECT_EQ(pv.RESTMappingFor({"g", "K"}, {"v9"}).value.GroupVersionKind.Version, "v2");
  // With no pattern to choose between v1 and v2, a mapping request fails with the kind error.
  PriorityRESTMapper undecided(versions, {}, {});
  EXPECT_NE(undecided.RESTMappingFor({"g", "K"}).error.As<AmbiguousKindError>(), nullptr);
}

// A delegate that knows nothing and says so without an error.
class SilentMapper : public DefaultRESTMapper {
 public:
  using GVR = schema::GroupVersionResource;
  using GVK = schema::GroupVersionKind;
  SilentMapper() : DefaultRESTMapper({}, nullptr) {}
  // The null error makes ok() true although the list is empty, a pairing DefaultRESTMapper itself
  // turns into a no-match error.
  MapResult<std::vector<GVR>> ResourcesFor(const GVR&) const override { return {{}, {}}; }
  MapResult<std::vector<GVK>> KindsFor(const GVR&) const override { return {{}, {}}; }
};

TEST(PriorityRESTMapper, EmptyGroupPatternIsTheCoreGroupAndNoCandidatesIsAmbiguous) {
  auto both = std::make_shared<MultiRESTMapper>(
      std::vector<std::shared_ptr<const RESTMapper>>{Single("x", "v1", "Pod"), Single("", "v1", "Pod")});
  // The member with group x comes first, so only the empty-group pattern can bring the other Pod
  // to the front.
  PriorityRESTMapper core(both, {{"", "*", "*"}}, {{"", "*", "*"}});
  auto r = core.ResourceFor(GVR{"", "", "pods"});
  ASSERT_TRUE(r.ok()) << r.error.Text();
  EXPECT_EQ(r.value.Group, "");
  auto k = core.KindFor(GVR{"", "", "pods"});
  ASSERT_TRUE(k.ok()) << k.error.Text();
  EXPECT_EQ(k.value.Group, "");

  // Even a pattern of wildcards has nothing to pick from an empty list, so the result is an
  // ambiguity error.
  PriorityRESTMapper silent(std::make_shared<SilentMapper>(), {{"*", "*", "*"}}, {{"*", "*", "*"}});
  for (const Error& e : {silent.ResourceFor(GVR{"", "", "pods"}).error, silent.KindFor(GVR{"", "", "pods"}).error}) {
    // The pointer refers into the error e holds, so it is used only inside this loop step.
    const auto* amb = e.As<AmbiguousResourceError>();
    ASSERT_NE(amb, nullptr) << e.Text();
    EXPECT_TRUE(amb->MatchingResources.empty());
    EXPECT_TRUE(amb->MatchingKinds.empty());
    // With both lists empty, the error falls back to its most general wording.
    EXPECT_EQ(e.Text(), "{  pods} matches multiple resources or kinds");
  }
}

}  // namespace
}  // namespace unicorv::machinery::api::meta
