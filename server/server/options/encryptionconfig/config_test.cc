/*
 * Checks the configuration parser by writing and reading values through the transformers it
 * builds. The helpers assemble YAML text from providers and keys; Secrets parses it and returns
 * the transformer for secrets, while ParseError returns the message of a refused text. The tests
 * look at the stored prefix to see which key wrote a value, and at Stale to see whether something
 * other than the first provider and key read it. The last tests cover the error messages and
 * reading from a real file.
 */
#include "server/server/options/encryptionconfig/config.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "machinery/reflect/json.h"

namespace unicorv::server::server::options::encryptionconfig {
namespace {

// Shared by writes and reads, because GCM ties a value to the storage key it was written under;
// reading under another one would fail.
const value::DefaultContext kCtx("/registry/secrets/ns/s");

std::string B64(std::string raw) { return machinery::reflect::Base64Encode(raw); }

// Both secrets are 32 raw bytes before encoding, a length that the AES modes and secretbox all
// accept.
const std::string kK1 = B64(std::string(32, '1'));
const std::string kK2 = B64(std::string(32, '2'));

// The providers text is pasted in as is, so it must bring its own indentation, with each element
// starting at "  - ".
std::string Config(const std::string& providers, const std::string& resources = "[secrets]") {
  return "kind: EncryptionConfig\napiVersion: v1\nresources:\n- resources: " + resources +
         "\n  providers:\n" + providers;
}
// An empty keys argument leaves "keys:" without a value, which decodes to no keys at all.
std::string AES(const std::string& mode, const std::string& keys) {
  return "  - " + mode + ":\n      keys:\n" + keys;
}
// The secret is quoted so that "!!!" stays a string; unquoted, YAML would read the leading mark as
// a tag.
std::string KeyLine(const std::string& name, const std::string& secret) {
  return "      - name: " + name + "\n        secret: \"" + secret + "\"\n";
}

// Uses EXPECT and a null return because ASSERT works only in functions returning void. Callers
// that may get null check it with ASSERT_TRUE.
value::TransformerPtr Secrets(const std::string& text) {
  auto m = ParseEncryptionConfiguration(text);
  EXPECT_TRUE(m.ok()) << m.status().ToString();
  if (!m.ok()) return nullptr;
  auto it = m->find(GroupResource{"", "secrets"});
  EXPECT_NE(it, m->end());
  return it == m->end() ? nullptr : it->second;
}

// Returns an empty string when the text parses, so a comparison with the expected message fails as
// well.
std::string ParseError(const std::string& text) {
  auto m = ParseEncryptionConfiguration(text);
  EXPECT_FALSE(m.ok());
  return m.ok() ? "" : m.status().message();
}

TEST(EncryptionConfigTest, CBCWithRotationAndIdentityFallback) {
  auto t = Secrets(Config(AES("aescbc", KeyLine("k1", kK1) + KeyLine("k2", kK2)) + "  - identity: {}\n"));
  ASSERT_TRUE(t);
  auto w = t->TransformToStorage("plain-value", kCtx);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w->starts_with("cvz:enc:aescbc:v1:k1:"));
  // 21 bytes of prefix "cvz:enc:aescbc:v1:k1:", a 16-byte IV, and one 16-byte block holding the 11
  // bytes of "plain-value" with padding.
  EXPECT_EQ(w->size(), 21 + 16 + 16u);
  EXPECT_EQ(w->find("plain-value"), std::string::npos);
  auto r = t->TransformFromStorage(*w, kCtx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Data, "plain-value");
  EXPECT_FALSE(r->Stale);

  // A value written when k2 was first still reads, and is stale.
  auto old = Secrets(Config(AES("aescbc", KeyLine("k2", kK2) + KeyLine("k1", kK1))));
  auto old_w = old->TransformToStorage("older", kCtx);
  ASSERT_TRUE(old_w->starts_with("cvz:enc:aescbc:v1:k2:"));
  r = t->TransformFromStorage(*old_w, kCtx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Data, "older");
  EXPECT_TRUE(r->Stale);

  // Plain values from before encryption was turned on read through identity.
  r = t->TransformFromStorage("{\"kind\":\"Secret\"}", kCtx);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Stale);

  // No secretbox provider is configured, and identity refuses the value although its empty prefix
  // fits, so the outer list reports the failure.
  r = t->TransformFromStorage("cvz:enc:secretbox:v1:k1:xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", kCtx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "no matching prefix found");

  // Here the aescbc prefix does match, so the error comes from the inner list of keys instead.
  r = t->TransformFromStorage("cvz:enc:aescbc:v1:k9:xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", kCtx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "no matching key was found for the provided AES transformer");
}

TEST(EncryptionConfigTest, IdentityFirstWritesPlainAndStillReadsGCM) {
  auto gcm_only = Secrets(Config(AES("aesgcm", KeyLine("k1", kK1))));
  auto sealed = gcm_only->TransformToStorage("v", kCtx);
  ASSERT_TRUE(sealed->starts_with("cvz:enc:aesgcm:v1:k1:"));

  auto t = Secrets(Config("  - identity: {}\n" + AES("aesgcm", KeyLine("k1", kK1))));
  EXPECT_EQ(*t->TransformToStorage("v", kCtx), "v");
  auto plain = t->TransformFromStorage("v", kCtx);
  ASSERT_TRUE(plain.ok());
  // Staleness depends on position, not on encryption: plain data is fresh when identity stands
  // first, and the GCM value below is stale because its provider is second.
  EXPECT_FALSE(plain->Stale);
  auto r = t->TransformFromStorage(*sealed, kCtx);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(r->Data, "v");
  EXPECT_TRUE(r->Stale);
}

TEST(EncryptionConfigTest, SecretboxAndGroupsAndConcatenation) {
  std::string text =
      // Keys the configuration does not know are ignored.
      "kind: EncryptionConfig\nmetadata:\n  name: at-rest\nresources:\n"
      "- resources: [secrets, deployments.extensions]\n  note: first\n  providers:\n  - secretbox:\n      keys:\n" +
      KeyLine("s1", kK1) +
      "- resources: [secrets]\n  providers:\n  - identity: {}\n";
  auto m = ParseEncryptionConfiguration(text);
  ASSERT_TRUE(m.ok()) << m.status().ToString();
  // Two resources from three mentions: secrets is named in both entries and its lists are joined.
  ASSERT_EQ(m->size(), 2u);
  ASSERT_TRUE(m->count(GroupResource{"extensions", "deployments"}));
  auto t = m->at(GroupResource{"", "secrets"});
  auto w = t->TransformToStorage("", kCtx);
  ASSERT_TRUE(w->starts_with("cvz:enc:secretbox:v1:s1:"));
  // 24 bytes of prefix "cvz:enc:secretbox:v1:s1:", then a 24-byte nonce and a 16-byte
  // authentication tag around an empty text.
  EXPECT_EQ(w->size(), 24 + 40u);
  EXPECT_EQ(t->TransformFromStorage(*w, kCtx)->Data, "");
  // The second entry's identity is appended to the secrets' list.
  EXPECT_TRUE(t->TransformFromStorage("plain", kCtx)->Stale);
  // The deployments have no identity entry.
  EXPECT_FALSE(m->at(GroupResource{"extensions", "deployments"})->TransformFromStorage("plain", kCtx).ok());
}

TEST(EncryptionConfigTest, RefusesBadConfigurations) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Some rows fix which error wins when two apply. With empty aescbc keys beside an identity, the
  // double provider is reported; with "!!!" followed by an unnamed key, the name is reported,
  // because names are checked before any secret is decoded.
  const std::vector<Case> cases = {
      {"resources: []\n", "invalid configuration file, missing Kind"},
      {"kind: Config\n", "invalid configuration kind \"Config\" provided"},
      {Config("  - aescbc:\n      keys: []\n    identity: {}\n"),
       "more than one provider specified in a single element, should split into different list elements"},
      {Config("  - {}\n"), "invalid provider configuration provided"},
      {Config(AES("aesgcm", "")), "aes provider has no valid keys"},
      {Config("  - secretbox:\n      keys: []\n"), "secretbox provider has no valid keys"},
      {Config(AES("aescbc", KeyLine("k1", "!!!") + KeyLine("", kK2))), "key with invalid name provided"},
      {Config(AES("aescbc", KeyLine("k1", ""))), "key k1 has no provided secret"},
      {Config(AES("aesgcm", KeyLine("k1", B64("short")))),
       "error while creating cipher for named key k1: invalid key size 5"},
      {"kind: EncryptionConfig\nresources:\n- resources: [secrets]\n  providers: []\n",
       "no providers configured for resource secrets"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseError(c.text), c.error) << c.text;

  // Only the start is compared, since the rest is the decoder's own message.
  std::string bad_b64 = ParseError(Config(AES("aescbc", KeyLine("k1", "!!!"))));
  EXPECT_TRUE(bad_b64.starts_with("could not obtain secret for named key k1: ")) << bad_b64;
  // The secret is 16 bytes long, too short for secretbox. The key is named "s", so a "16" in the
  // message can only be the length.
  std::string bad_box = ParseError(Config("  - secretbox:\n      keys:\n" + KeyLine("s", B64("16 bytes of key."))));
  EXPECT_NE(bad_box.find("16"), std::string::npos) << bad_box;
  EXPECT_TRUE(ParseError("kind: [\n").starts_with("error while parsing file: "));
  // The kind of the error has to survive, not just its text.
  auto m = ParseEncryptionConfiguration("kind: Config\n");
  EXPECT_TRUE(base::Is(m.status(), kErrConfig));
}

TEST(EncryptionConfigTest, ReadsTheFile) {
  base::testing::TempDir tmp("encryptionconfig");
  const std::string& dir = tmp.path();
  std::string path = dir + "/enc.json";
  // JSON text goes through the same YAML step, so the file needs no separate format switch.
  std::string json = R"({"kind":"EncryptionConfig","resources":[{"resources":["secrets"],"providers":[{"aesgcm":{"keys":[{"name":"k","secret":")" +
                     kK1 + R"("}]}}]}]})";
  ASSERT_TRUE(base::WriteFileAtomic(path, json, 0600).ok());
  auto m = GetTransformerOverrides(path);
  ASSERT_TRUE(m.ok()) << m.status().ToString();
  EXPECT_TRUE(m->at(GroupResource{"", "secrets"})->TransformToStorage("v", kCtx)->starts_with("cvz:enc:aesgcm:v1:k:"));

  auto missing = GetTransformerOverrides(dir + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.status().message().starts_with("error opening encryption provider configuration file \""));
  // Overwrites the good file at the same path, so the second call also shows that the file is read
  // anew.
  ASSERT_TRUE(base::WriteFileAtomic(path, "kind: Other\n", 0600).ok());
  EXPECT_EQ(GetTransformerOverrides(path).status().message(),
            "error while parsing encryption provider configuration file \"" + path +
                "\": invalid configuration kind \"Other\" provided");
}

}  // namespace
}  // namespace unicorv::server::server::options::encryptionconfig
