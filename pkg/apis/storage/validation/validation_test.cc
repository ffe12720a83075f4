/*
 * Pins the create and update rules for storage classes by comparing full error texts, in order,
 * with the wanted lists. Make builds a minimal class for the cases to vary, and Texts turns errors
 * into strings. Further tests send a class through JSON and back before an update check, and check
 * which annotations mark a class as the default.
 */
#include "pkg/apis/storage/validation/validation.h"

#include <gtest/gtest.h>

#include "machinery/reflect/json.h"
#include "pkg/apis/storage/helpers.h"

namespace unicorv::pkg::apis::storage::validation {
namespace {

using Want = std::vector<std::string>;
using Params = std::map<std::string, std::string>;

std::vector<std::string> Texts(const ErrorList& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.String());
  return out;
}

// The name is valid, so with a qualified provisioner an error comes from what the case sets
// itself. Leaving out params gives an absent map, not an empty one.
StorageClass Make(std::string provisioner, std::optional<Params> params = std::nullopt) {
  StorageClass sc;
  sc.ObjectMeta.Name = "fast";
  sc.Provisioner = std::move(provisioner);
  sc.Parameters = std::move(params);
  return sc;
}

Params ManyParams(size_t n) {
  Params p;
  // The index makes each key distinct, so the map holds exactly n entries; equal keys would merge
  // and miss the count under test.
  for (size_t i = 0; i < n; ++i) p["k" + std::to_string(i)] = "v";
  return p;
}

TEST(StorageClassValidationTest, ProvisionerAndParameters) {
  // The one-byte key counts towards the size, so the value is one byte short of the limit: 1 +
  // 262143 = 262144. The next map adds that one byte and goes over.
  Params big{{"k", std::string(kMaxProvisionerParameterSize - 1, 'x')}};
  Params too_big{{"k", std::string(kMaxProvisionerParameterSize, 'x')}};
  struct Case {
    std::string name;
    StorageClass sc;
    Want want;
  } cases[] = {
      {"plain", Make("corvane.internal/host-path", Params{{"type", ""}}), {}},
      {"capital domain", Make("Example.COM/disk"), {}},
      {"empty provisioner", Make(""), {"provisioner: Required value"}},
      {"space in name",
       Make("example.com/my disk"),
       {"provisioner: Invalid value: \"example.com/my disk\": name part must consist of alphanumeric characters, "
        "'-', '_' or '.', and must start and end with an alphanumeric character (e.g. 'MyName',  or 'my.name',  "
        "or '123-abc', regex used for validation is '([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')"}},
      {"512 parameters", Make("p", ManyParams(512)), {}},
      {"513 parameters",
       Make("p", ManyParams(513)),
       {"parameters: Too long: must have at most 512 characters"}},
      {"size at the limit", Make("p", big), {}},
      {"size over the limit", Make("p", too_big), {"parameters: Too long: must have at most 262144 characters"}},
      {"empty key", Make("p", Params{{"", "v"}}), {"parameters: Invalid value: \"\": field can not be empty."}},
      {"finalizers: standard and qualified pass, a bare other name does not",
       [] {
         // Make has no finalizer argument, so a lambda called in place adds them. Only "foo", at
         // index 2, is reported.
         StorageClass sc = Make("p");
         sc.ObjectMeta.Finalizers = {"orphan", "team-a/cleanup", "foo"};
         return sc;
       }(),
       {"metadata.finalizers[2]: Invalid value: \"foo\": name is neither a standard finalizer name nor is it fully "
        "qualified"}},
  };
  // Whole lists are compared, so an extra, missing or reordered error fails the case.
  for (const auto& c : cases) EXPECT_EQ(Texts(ValidateStorageClass(c.sc)), c.want) << c.name;

  StorageClass namespaced = Make("p");
  namespaced.ObjectMeta.Namespace = "ns";
  EXPECT_EQ(Texts(ValidateStorageClass(namespaced)), Want{"metadata.namespace: Forbidden: not allowed on this type"});
}

TEST(StorageClassValidationTest, UpdatesFreezeParametersAndProvisioner) {
  const std::string params_err = "parameters: Forbidden: updates to parameters are forbidden.";
  const std::string prov_err = "provisioner: Forbidden: updates to provisioner are forbidden.";
  struct Case {
    std::string name;
    StorageClass before, after;
    Want want;
  } cases[] = {
      {"unchanged", Make("p", Params{{"a", "1"}}), Make("p", Params{{"a", "1"}}), {}},
      {"value changed", Make("p", Params{{"a", "1"}}), Make("p", Params{{"a", "2"}}), {params_err}},
      {"parameter added", Make("p", Params{{"a", "1"}}), Make("p", Params{{"a", "1"}, {"b", "2"}}), {params_err}},
      {"empty to absent", Make("p", Params{}), Make("p"), {params_err}},
      {"provisioner case", Make("p"), Make("P"), {prov_err}},
      {"both", Make("p"), Make("q", Params{}), {params_err, prov_err}},
  };
  for (auto& c : cases) {
    // Both sides carry the same non-empty resource version, so the metadata rules add no errors
    // and the wanted lists name just the frozen fields.
    c.before.ObjectMeta.ResourceVersion = c.after.ObjectMeta.ResourceVersion = "1";
    EXPECT_EQ(Texts(ValidateStorageClassUpdate(c.after, c.before)), c.want) << c.name;
  }
}

// The frozen parameters tell an empty map from an absent one, so the wire
// form must too: a class stored with "parameters": {} and sent back as read
// is no change.
TEST(StorageClassValidationTest, StoredEmptyParametersReadBackUnchanged) {
  for (const std::optional<Params>& params : {std::optional<Params>(Params{}), std::optional<Params>()}) {
    SCOPED_TRACE(params ? "empty" : "absent");
    StorageClass stored = Make("p", params);
    stored.ObjectMeta.ResourceVersion = "1";
    auto json = machinery::reflect::ToJson(stored);
    ASSERT_TRUE(json.ok()) << json.status().message();
    // The key must appear exactly when the map is present: {} is written out for an empty map,
    // nothing for an absent one.
    EXPECT_EQ(json->find(R"("parameters":{})") != std::string::npos, params.has_value()) << *json;
    StorageClass back;
    ASSERT_TRUE(machinery::reflect::FromJson(*json, &back).ok());
    EXPECT_EQ(back.Parameters, stored.Parameters);
    EXPECT_TRUE(ValidateStorageClassUpdate(back, stored).empty()) << *json;
  }
}

// Either key with the exact value "true" makes a class the default, so a current key of "false"
// does not cancel a beta key of "true". "True" with a capital does not count.
TEST(DefaultClassTest, CurrentKeyThenBetaKeyExactlyTrue) {
  struct Case {
    std::map<std::string, std::string> annotations;
    bool want;
  } cases[] = {
      {{{kIsDefaultStorageClassAnnotation, "true"}, {kBetaIsDefaultStorageClassAnnotation, "false"}}, true},
      {{{kIsDefaultStorageClassAnnotation, "false"}, {kBetaIsDefaultStorageClassAnnotation, "true"}}, true},
      {{{kIsDefaultStorageClassAnnotation, "True"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    machinery::apis::meta::v1::ObjectMeta m;
    m.Annotations = c.annotations;
    EXPECT_EQ(IsDefaultAnnotation(m), c.want);
  }
}

}  // namespace
}  // namespace unicorv::pkg::apis::storage::validation
