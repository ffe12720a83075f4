// Encryption at rest through the real version-3 store.
#include <gtest/gtest.h>

#include "machinery/reflect/json.h"
#include "pkg/api/types.h"
#include "server/server/options/encryptionconfig/config.h"
#include "server/storage/hoard3/store.h"
#include "server/storage/testing/embedded_store.h"

namespace unicorv::server::server::options::encryptionconfig {
namespace {

namespace api = ::unicorv::pkg::api;
namespace storage = ::unicorv::server::storage;
namespace runtime = ::unicorv::machinery::runtime;

// Searched for in raw stored bytes; it is long enough not to turn up in ciphertext by chance.
constexpr char kSecretText[] = "hunter2-correct-horse-battery";

std::string Key(char c) { return machinery::reflect::Base64Encode(std::string(32, c)); }

// Returns null after a failed parse. Since at() throws for an absent resource, the text above
// always names secrets.
value::TransformerPtr SecretsTransformer(const std::string& providers) {
  auto m = ParseEncryptionConfiguration("kind: EncryptionConfig\nresources:\n- resources: [secrets]\n  providers:\n" +
                                        providers);
  EXPECT_TRUE(m.ok()) << m.status().ToString();
  return m.ok() ? m->at(GroupResource{"", "secrets"}) : nullptr;
}

// Keeps the order of the pairs, and that order matters: the first key writes and the others only
// read.
std::string Keys(const std::string& mode, const std::vector<std::pair<std::string, char>>& keys) {
  std::string out = "  - " + mode + ":\n      keys:\n";
  for (const auto& [name, c] : keys) out += "      - name: " + name + "\n        secret: \"" + Key(c) + "\"\n";
  return out;
}

// Runs one embedded store per test, with a client shared by every storage made through Store.
// Building several storages with different transformers over the same data stands for a server
// restarted with a changed configuration.
class EncryptionAtRestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hoard_.Started().ok()) << hoard_.Started().ToString();
    client_ = hoard_.NewClient();
  }
  void TearDown() override {
    // The client is null when SetUp stopped at its assertion, and TearDown still runs then.
    if (client_) (void)client_->Close();
  }
  // The storage puts "/registry" in front of its keys: "secrets/ns/a" is stored at
  // "/registry/secrets/ns/a", the form that Raw needs.
  std::unique_ptr<storage::Interface> Store(value::TransformerPtr t) {
    return storage::hoard3::New(client_, storage::testing::CoreProtobufCodec(), "/registry", std::move(t));
  }
  // Reads through the client directly, past the transformer, so it returns the bytes as stored. A
  // missing key gives an empty string.
  std::string Raw(const std::string& key) {
    auto r = client_->kv().Get(hoard::clientv3::Context(), key);
    EXPECT_TRUE(r.ok());
    return r.ok() && r->kvs_size() > 0 ? r->kvs(0).value() : "";
  }
  void CreateSecret(storage::Interface& s, const std::string& name) {
    api::Secret secret;
    secret.ObjectMeta.Namespace = "ns";
    secret.ObjectMeta.Name = name;
    secret.Data["password"] = api::Bytes(kSecretText);
    secret.Type = "Opaque";  // as defaulted on the way in, so that a no-op update is one
    auto out = runtime::MakeObject(api::Secret{});
    storage::Error err = s.Create(ctx_, "secrets/ns/" + name, runtime::MakeObject(secret), out, 0);
    ASSERT_FALSE(err) << err.Text();
  }
  // Goes through the storage and so through its transformer; an empty result means the secret or
  // its password entry did not come back.
  std::string ReadPassword(storage::Interface& s, const std::string& name) {
    auto out = runtime::MakeObject(api::Secret{});
    storage::Error err = s.Get(ctx_, "secrets/ns/" + name, "", out, false);
    EXPECT_FALSE(err) << err.Text();
    const api::Secret* got = out->As<api::Secret>();
    return got && got->Data.count("password") ? got->Data.at("password").data : "";
  }
  // An update that changes nothing: only a stale value is written again.
  void Touch(storage::Interface& s, const std::string& name) {
    auto out = runtime::MakeObject(api::Secret{});
    storage::Error err = s.GuaranteedUpdate(
        ctx_, "secrets/ns/" + name, out, false, nullptr,
        storage::SimpleUpdate([](storage::ObjectPtr cur) -> std::pair<storage::ObjectPtr, storage::Error> {
          // Returning the current object unchanged leaves staleness as the one reason to write.
          return {cur, {}};
        }),
        nullptr);
    ASSERT_FALSE(err) << err.Text();
  }

  storage::testing::EmbeddedStore hoard_;
  std::shared_ptr<hoard::clientv3::Client> client_;
  storage::Context ctx_;
};

TEST_F(EncryptionAtRestTest, StoredBytesHoldNoClearText) {
  // The mode serves as provider name and secret name, so each round leaves its own object behind;
  // the GCM one is used again below.
  for (const std::string mode : {"aescbc", "aesgcm", "secretbox"}) {
    auto store = Store(SecretsTransformer(Keys(mode, {{"k1", '1'}})));
    CreateSecret(*store, mode);
    std::string raw = Raw("/registry/secrets/ns/" + mode);
    EXPECT_TRUE(raw.starts_with("cvz:enc:" + mode + ":v1:k1:")) << raw.substr(0, 30);
    EXPECT_EQ(raw.find(kSecretText), std::string::npos) << mode;
    // The map key is hidden as well, which shows that the whole serialized object is encrypted and
    // not just the password.
    EXPECT_EQ(raw.find("password"), std::string::npos) << mode;
    EXPECT_EQ(ReadPassword(*store, mode), kSecretText);
  }
  // GCM binds the value to its key: copied elsewhere it does not open.
  auto store = Store(SecretsTransformer(Keys("aesgcm", {{"k1", '1'}})));
  // Copies the stored bytes unchanged and reads them with the same k1, so the storage key is the
  // only thing that differs when the read fails.
  ASSERT_TRUE(client_->kv().Put(hoard::clientv3::Context(), "/registry/secrets/ns/copy",
                                Raw("/registry/secrets/ns/aesgcm")).ok());
  auto out = runtime::MakeObject(api::Secret{});
  EXPECT_TRUE(storage::IsInternalError(store->Get(ctx_, "secrets/ns/copy", "", out, false)));
}

// Walks through turning encryption on and replacing a key over one store, with a new transformer
// for each step. Each step must read what the earlier ones wrote before an old key or identity can
// be dropped.
TEST_F(EncryptionAtRestTest, KeyRotation) {
  // Before encryption: plain values.
  auto plain = Store(SecretsTransformer("  - identity: {}\n"));
  CreateSecret(*plain, "old-plain");
  // Confirms that the text can be found while unencrypted, so that its absence later means
  // something.
  ASSERT_NE(Raw("/registry/secrets/ns/old-plain").find(kSecretText), std::string::npos);

  // Step 1: k1 writes, plain values still read.
  auto t1 = SecretsTransformer(Keys("aescbc", {{"k1", '1'}}) + "  - identity: {}\n");
  auto s1 = Store(t1);
  CreateSecret(*s1, "by-k1");
  EXPECT_EQ(ReadPassword(*s1, "old-plain"), kSecretText);

  // Step 2: k2 first, k1 still read; what was read through k1 or identity is
  // stale and rewritten with k2 on the next update.
  auto t2 = SecretsTransformer(Keys("aescbc", {{"k2", '2'}, {"k1", '1'}}) + "  - identity: {}\n");
  auto s2 = Store(t2);
  CreateSecret(*s2, "by-k2");
  EXPECT_TRUE(Raw("/registry/secrets/ns/by-k2").starts_with("cvz:enc:aescbc:v1:k2:"));
  const value::DefaultContext ctx("/registry/secrets/ns/by-k1");
  auto old_read = t2->TransformFromStorage(Raw("/registry/secrets/ns/by-k1"), ctx);
  ASSERT_TRUE(old_read.ok()) << old_read.status().ToString();
  EXPECT_TRUE(old_read->Stale);
  // An empty context still opens the value, because CBC does not bind it to its storage key as GCM
  // does.
  EXPECT_FALSE(t2->TransformFromStorage(Raw("/registry/secrets/ns/by-k2"), value::DefaultContext(""))->Stale);
  EXPECT_EQ(ReadPassword(*s2, "by-k1"), kSecretText);

  // Neither object is changed by the caller, so any rewrite seen below is due to staleness alone.
  Touch(*s2, "by-k1");
  Touch(*s2, "old-plain");
  for (const char* name : {"by-k1", "old-plain"}) {
    std::string raw = Raw(std::string("/registry/secrets/ns/") + name);
    EXPECT_TRUE(raw.starts_with("cvz:enc:aescbc:v1:k2:")) << name << ": " << raw.substr(0, 24);
    EXPECT_EQ(raw.find(kSecretText), std::string::npos);
  }
  // A fresh value is not rewritten by an update that changes nothing.
  std::string before = Raw("/registry/secrets/ns/by-k2");
  Touch(*s2, "by-k2");
  // A CBC write uses a new IV, so even the same text under the same key would give other bytes;
  // equality shows that nothing was written.
  EXPECT_EQ(Raw("/registry/secrets/ns/by-k2"), before);

  // Step 3: k1 dropped; everything still reads.
  auto s3 = Store(SecretsTransformer(Keys("aescbc", {{"k2", '2'}})));
  // This storage has neither k1 nor identity, so by-k1 and old-plain can be read only because the
  // updates above rewrote them with k2.
  for (const char* name : {"by-k1", "by-k2", "old-plain"}) EXPECT_EQ(ReadPassword(*s3, name), kSecretText) << name;
}

}  // namespace
}  // namespace unicorv::server::server::options::encryptionconfig
