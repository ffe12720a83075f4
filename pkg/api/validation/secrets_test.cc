/*
 * Runs the secret, config map and service account validators on small hand-built records and
 * compares the errors as rendered text. Most checks match the whole list in order, so both the
 * wording and the sequence of errors are pinned. Update tests copy a stored record, change the
 * copy and pass both, as the update validators may write into their arguments.
 */
#include "pkg/api/validation/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/api/validation/test_util.h"

namespace unicorv::pkg::api::validation {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Texts;

// The fixed name and namespace keep metadata errors out of the results, so what a case reports
// comes from its type and data alone.
Secret MakeSecret(std::string type, std::map<std::string, Bytes> data) {
  Secret s;
  s.ObjectMeta.Name = "s";
  s.ObjectMeta.Namespace = "default";
  s.Type = std::move(type);
  s.Data = std::move(data);
  return s;
}

TEST(Secret, TypesAndTheirKeys) {
  struct Case {
    const char* what;
    Secret secret;
    std::vector<std::string> want;
  };
  // Stands where an ordinary error would quote the offending value.
  const std::string kRedacted = "<secret contents redacted>";
  // Presence and emptiness are told apart. TLS and basic-auth keys only have to exist, while an
  // empty ssh-privatekey counts as missing. Basic auth needs one of its two keys, yet with neither
  // present both are reported. Key errors follow map order, so "." comes before "..data", and the
  // type's required keys come last.
  std::vector<Case> cases = {
      {"opaque, anything goes", MakeSecret("Opaque", {{"a", Bytes("x")}}), {}},
      {"tls without keys", MakeSecret("corvane.internal/tls", {}),
       {"data[tls.crt]: Required value", "data[tls.key]: Required value"}},
      {"tls with empty values", MakeSecret("corvane.internal/tls", {{"tls.crt", Bytes("")}, {"tls.key", Bytes("")}}), {}},
      {"basic auth with a password only", MakeSecret("corvane.internal/basic-auth", {{"password", Bytes("")}}), {}},
      {"basic auth with neither", MakeSecret("corvane.internal/basic-auth", {}),
       {"data[username]: Required value", "data[password]: Required value"}},
      {"ssh key empty", MakeSecret("corvane.internal/ssh-auth", {{"ssh-privatekey", Bytes("")}}),
       {"data[ssh-privatekey]: Required value"}},
      {"token without the account annotation", MakeSecret("corvane.internal/service-account-token", {}),
       {"metadata.annotations[corvane.internal/service-account.name]: Required value"}},
      {"dockercfg missing", MakeSecret("corvane.internal/dockercfg", {}), {"data[.dockercfg]: Required value"}},
      {"dockercfg object", MakeSecret("corvane.internal/dockercfg", {{".dockercfg", Bytes("{\"r\":{}}")}}), {}},
      {"dockercfg null reads as an empty configuration",
       MakeSecret("corvane.internal/dockercfg", {{".dockercfg", Bytes("null")}}), {}},
      {"dockercfg string", MakeSecret("corvane.internal/dockercfg", {{".dockercfg", Bytes("\"r\"")}}),
       {"data[.dockercfg]: Invalid value: \"" + kRedacted + "\": must be a JSON object"}},
      {"dockerconfigjson array", MakeSecret("corvane.internal/dockerconfigjson", {{".dockerconfigjson", Bytes("[1]")}}),
       {"data[.dockerconfigjson]: Invalid value: \"" + kRedacted + "\": must be a JSON object"}},
      {"bad keys, then the type rules",
       MakeSecret("corvane.internal/tls", {{"..data", Bytes("")}, {".", Bytes("")}}),
       {"data[.]: Invalid value: \".\": must not be '.'",
        "data[..data]: Invalid value: \"..data\": must not start with '..'", "data[tls.crt]: Required value",
        "data[tls.key]: Required value"}},
  };
  // An empty want list matches only an empty result, so the accepted cases are checked as strictly
  // as the refused ones.
  for (const Case& c : cases) EXPECT_THAT(Texts(ValidateSecret(c.secret)), ElementsAreArray(c.want)) << c.what;
}

// The JSON breaks off inside a string, the kind of input where a parser's own message could quote
// the text around the failure.
TEST(Secret, MalformedDockerConfigNeverEchoesContent) {
  Secret s = MakeSecret("corvane.internal/dockercfg", {{".dockercfg", Bytes("{\"auth\": \"hunter2")}});
  auto texts = Texts(ValidateSecret(s));
  // Must be an ASSERT, since the lines below index texts[0].
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], Not(HasSubstr("hunter2")));
  EXPECT_THAT(texts[0], HasSubstr("<secret contents redacted>"));
}

// A value nested as deep as the size limit allows is refused like any other
// non-object, without the check running out of stack.
TEST(Secret, DeeplyNestedDockerConfigIsRefused) {
  const std::string kRedacted = "<secret contents redacted>";
  for (const char* type : {"corvane.internal/dockercfg", "corvane.internal/dockerconfigjson"}) {
    // Each of the two types reads its own data key, so the key has to change along with the type.
    const std::string key = std::string(type) == "corvane.internal/dockercfg" ? ".dockercfg" : ".dockerconfigjson";
    // Exactly 1048576 bytes, which is at the limit and not over it, so the JSON error stands alone
    // without a size error.
    Secret s = MakeSecret(type, {{key, Bytes(std::string(kMaxSecretSize, '['))}});
    EXPECT_THAT(Texts(ValidateSecret(s)),
                ElementsAre("data[" + key + "]: Invalid value: \"" + kRedacted + "\": must be valid JSON"))
        << type;
    // Well formed and as deep: an object, so accepted.
    const size_t depth = kMaxSecretSize / 2 - 8;
    // With depth 524288 - 8 = 524280, the brackets take 1048560 bytes and the wrapping object 6
    // more. That makes 1048566, just under the limit.
    s.Data[key] = Bytes("{\"r\":" + std::string(depth, '[') + std::string(depth, ']') + "}");
    EXPECT_THAT(ValidateSecret(s), IsEmpty()) << type;
  }
}

TEST(Secret, SizeLimitAtItsBoundary) {
  std::string half(kMaxSecretSize / 2, 'x');
  // Two values of 524288 bytes add up to the limit exactly, which shows that the sum counts and
  // not the largest value. The empty type is accepted here too.
  Secret s = MakeSecret("", {{"a", Bytes(half)}, {"b", Bytes(half)}});
  EXPECT_THAT(ValidateSecret(s), IsEmpty());
  // One more byte brings the total to 1048577 and tips it over.
  s.Data["c"] = Bytes("y");
  EXPECT_THAT(Texts(ValidateSecret(s)), ElementsAre("data: Too long: must have at most 1048576 characters"));

  ConfigMap cm;
  cm.ObjectMeta.Name = "c";
  cm.ObjectMeta.Namespace = "default";
  cm.Data = {{"a", std::string(kMaxSecretSize, 'x')}};
  EXPECT_THAT(ValidateConfigMap(cm), IsEmpty());
  cm.Data["a/b"] = "y";
  EXPECT_EQ(ValidateConfigMap(cm).size(), 2u);  // the key and the size
}

TEST(Secret, UpdateKeepsTheType) {
  Secret old = MakeSecret("corvane.internal/tls", {{"tls.crt", Bytes("")}, {"tls.key", Bytes("")}});
  old.ObjectMeta.ResourceVersion = "3";
  Secret now = old;
  // An empty type means "unchanged": the validator fills in the stored type, which the check on
  // now.Type below observes.
  now.Type = "";
  EXPECT_THAT(ValidateSecretUpdate(now, old), IsEmpty());
  EXPECT_EQ(now.Type, "corvane.internal/tls");

  old.Type = "Opaque";
  now = old;
  now.Type = "corvane.internal/tls";
  // Without data the new type's key rules fail as well. This shows that after the immutability
  // error the data is still judged by the requested type, not by the stored one.
  now.Data.clear();
  EXPECT_THAT(Texts(ValidateSecretUpdate(now, old)),
              ElementsAre("type: Invalid value: \"corvane.internal/tls\": field is immutable",
                          "data[tls.crt]: Required value", "data[tls.key]: Required value"));
}

TEST(ServiceAccount, OnlyTheMetadataIsChecked) {
  ServiceAccount sa;
  sa.ObjectMeta.Name = "builder";
  sa.ObjectMeta.Namespace = "default";
  sa.ObjectMeta.ResourceVersion = "1";
  // Neither a reference to a secret that does not exist nor a malformed pull secret name is an
  // error.
  ObjectReference missing;
  missing.Name = "no-such-secret";
  sa.Secrets = {missing};
  sa.ImagePullSecrets = {{"Not_A_Name"}};
  EXPECT_THAT(ValidateServiceAccount(sa), IsEmpty());

  ServiceAccount now = sa;
  // The capital letter breaks two rules at once: the name may not change, and it must be a
  // DNS-1123 subdomain. The immutability error comes first.
  now.ObjectMeta.Name = "Builder";
  EXPECT_THAT(Texts(ValidateServiceAccountUpdate(now, sa)),
              ElementsAre("metadata.name: Invalid value: \"Builder\": field is immutable",
                          ::testing::StartsWith("metadata.name: Invalid value: \"Builder\": a DNS-1123 subdomain")));
}

TEST(ConfigMap, UpdateChecksTheNewDataAndKeepsTheName) {
  ConfigMap old;
  old.ObjectMeta.Name = "c";
  old.ObjectMeta.Namespace = "default";
  old.ObjectMeta.ResourceVersion = "1";
  old.Data = {{"a", "1"}};
  ConfigMap now = old;
  // Replacing all the data is allowed; only the name is held fixed here.
  now.Data = {{"b", "2"}};
  EXPECT_THAT(ValidateConfigMapUpdate(now, old), IsEmpty());
  now.ObjectMeta.Name = "d";
  now.Data["a/b"] = "3";
  // One metadata fault and one data fault, to show that the metadata error is listed first.
  auto texts = Texts(ValidateConfigMapUpdate(now, old));
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "metadata.name: Invalid value: \"d\": field is immutable");
  EXPECT_THAT(texts[1], ::testing::StartsWith("data[a/b]: Invalid value: \"a/b\": a valid config key must consist"));
}

}  // namespace
}  // namespace unicorv::pkg::api::validation
