/*
 * Checks the signing against a known signature and drives the providers over HTTP against a
 * loopback server that plays both the registry API and the metadata service. A provider test
 * builds a FakeAws, a temporary directory and an Env, and Local ties them into Settings, so that
 * the outcome does not depend on the machine's own environment or firmware. The handler records
 * what it saw under a mutex, and the tests take the same mutex to read it.
 */
#include "pkg/credentialprovider/aws/aws.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "base/http/test_util.h"
#include "base/testing/temp_dir.h"
#include "machinery/reflect/json.h"

namespace unicorv::pkg::credentialprovider::aws {
namespace {

namespace bt = ::unicorv::base::http::testing;

TEST(SignV4Test, MatchesThePublishedExample) {
  base::http::Request req{base::http::bh::verb::get, "/?Action=ListUsers&Version=2010-05-08", 11};
  req.set(base::http::bh::field::host, "iam.amazonaws.com");
  req.set(base::http::bh::field::content_type, "application/x-www-form-urlencoded; charset=utf-8");
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so these fields mean 30 August 2015, 12:36,
  // and the stamp becomes 20150830T123600Z.
  tm.tm_year = 2015 - 1900;
  tm.tm_mon = 7;
  tm.tm_mday = 30;
  tm.tm_hour = 12;
  tm.tm_min = 36;
  // timegm reads the fields as UTC; mktime would apply the local time zone and so change the
  // signature.
  auto now = std::chrono::system_clock::from_time_t(timegm(&tm));
  // The empty session token adds no header, which keeps the signed list at the three names
  // expected below.
  SignV4(req, "us-east-1", "iam", {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""}, now);
  EXPECT_EQ(std::string(req[base::http::bh::field::authorization]),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

// A loopback stand-in for the registry API and the instance metadata service.
struct FakeAws {
  FakeAws()
      : srv([this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
          std::lock_guard<std::mutex> l(mu);
          // Counted before any routing, so zero hits means that neither the metadata service nor
          // the registry API was asked.
          ++hits;
          if (r.path == "/latest/api/token") {
            (void)w.Send(bt::Text(200, "session"));
            return;
          }
          // Answers 401 unless the session token came along, so the role test passes only if the
          // PUT was made first and its result reused. The newline after the role name checks the
          // trimming.
          if (r.path == "/latest/meta-data/iam/security-credentials/") {
            (void)w.Send(bt::Text(r.msg["X-aws-ec2-metadata-token"] == "session" ? 200 : 401, "node-role\n"));
            return;
          }
          if (r.path == "/latest/meta-data/iam/security-credentials/node-role") {
            (void)w.Send(bt::Text(200, R"({"AccessKeyId":"ROLEKEY","SecretAccessKey":"rs","Token":"tok"})"));
            return;
          }
          // Any other path is taken for the registry API. The headers are kept before the target
          // is checked, so they are recorded for a refused call too.
          authorization = std::string(r.msg[base::http::bh::field::authorization]);
          security_token = std::string(r.msg["X-Amz-Security-Token"]);
          if (r.msg["X-Amz-Target"] != "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken") {
            (void)w.Send(bt::Text(400, ""));
            return;
          }
          ++ecr_calls;
          if (!ecr_answer.empty()) {
            (void)w.Send(bt::Text(200, ecr_answer));
            return;
          }
          std::string token = machinery::reflect::Base64Encode("AWS:registry-pass");
          (void)w.Send(bt::Text(200, R"({"authorizationData":[{"authorizationToken":")" + token +
                                         R"(","proxyEndpoint":"https://123.dkr.ecr.us-west-2.amazonaws.com"}]})"));
        }) {}
  std::mutex mu;
  int hits = 0, ecr_calls = 0;
  std::string authorization, security_token;
  std::string ecr_answer;  // in place of the one good token when set
  // Declared last because its handler uses the members above: they are built before the server and
  // destroyed after it.
  bt::TestServer srv;
};

struct Env {
  std::map<std::string, std::string> vars;
  // The function holds a pointer to this Env, which must therefore outlive the Settings and
  // providers that use it. Later changes to vars are visible through it.
  std::function<std::optional<std::string>(const std::string&)> Fn() {
    return [this](const std::string& k) -> std::optional<std::string> {
      auto it = vars.find(k);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

// Points HOME and the firmware paths at the temporary directory, so there is no credentials file
// and no sign of EC2 until a test writes one. metadata_url stays empty, which leaves the metadata
// service off.
Settings Local(FakeAws& fake, const base::testing::TempDir& dir, Env& env) {
  Settings s;
  s.ecr_endpoint = "http://" + fake.srv.addr;
  s.dmi_dir = dir.path();
  s.hypervisor_uuid_file = dir.path() + "/uuid";
  env.vars["HOME"] = dir.path();
  s.getenv = env.Fn();
  return s;
}

TEST(EcrProviderTest, CredentialsAreFetchedOnlyWhenAnImageOfTheRegistryIsPulled) {
  FakeAws fake;
  ASSERT_TRUE(fake.srv.error.ok());
  base::testing::TempDir dir;
  Env env;
  env.vars["AWS_ACCESS_KEY_ID"] = "AKID";
  env.vars["AWS_SECRET_ACCESS_KEY"] = "secret";
  Settings s = Local(fake, dir, env);

  ProviderRegistry reg;
  ASSERT_TRUE(RegisterCredentialsProvider(reg, "us-west-2", s).ok());
  // The same region gives the same name, "aws-ecr-us-west-2", which the registry refuses the
  // second time.
  EXPECT_FALSE(RegisterCredentialsProvider(reg, "us-west-2", s).ok());
  auto keyring = reg.NewDockerKeyring();
  auto r = keyring->Lookup("123.dkr.ecr.us-west-2.amazonaws.com/app");
  ASSERT_TRUE(r.Found);
  ASSERT_EQ(r.Configs.size(), 1u);
  EXPECT_FALSE(keyring->Lookup("123.dkr.ecr.eu-west-1.amazonaws.com/app").Found);
  {
    // Held in its own scope: the handler takes this mutex too, so keeping it across LazyProvide
    // below would block the request.
    std::lock_guard<std::mutex> l(fake.mu);
    EXPECT_EQ(fake.hits, 0);  // looking up asks nobody
  }
  AuthConfig auth = LazyProvide(r.Configs[0]);
  EXPECT_EQ(auth.Username, "AWS");
  EXPECT_EQ(auth.Password, "registry-pass");
  LazyProvide(r.Configs[0]);  // cached
  std::lock_guard<std::mutex> l(fake.mu);
  // One call for two resolutions shows that the second was served from the cache.
  EXPECT_EQ(fake.ecr_calls, 1);
  EXPECT_EQ(fake.authorization.rfind("AWS4-HMAC-SHA256 Credential=AKID/", 0), 0u) << fake.authorization;
  EXPECT_NE(fake.authorization.find("/us-west-2/ecr/aws4_request"), std::string::npos);
}

TEST(EcrProviderTest, WithoutCredentialsOrACloudNothingIsAsked) {
  FakeAws fake;
  ASSERT_TRUE(fake.srv.error.ok());
  base::testing::TempDir dir;
  Env env;
  Settings s = Local(fake, dir, env);
  std::ofstream(dir.path() + "/sys_vendor") << "QEMU\n";
  EXPECT_FALSE(OnEC2(s));
  EXPECT_FALSE(NewEcrProvider("us-west-2", s)->Enabled());
  // An empty region is turned down before any credentials are looked for.
  EXPECT_FALSE(NewEcrProvider("", s)->Enabled());
  auto lazy = NewLazyEcrProvider("us-west-2", s);
  EXPECT_FALSE(lazy->LazyProvide().has_value());
  // The first call found the inner provider disabled; this one takes the path where the attempt
  // has already been made.
  EXPECT_FALSE(lazy->LazyProvide().has_value());
  std::lock_guard<std::mutex> l(fake.mu);
  EXPECT_EQ(fake.hits, 0);
}

TEST(EcrProviderTest, SharedCredentialsFileAndInstanceRole) {
  FakeAws fake;
  ASSERT_TRUE(fake.srv.error.ok());
  base::testing::TempDir dir;
  Env env;
  Settings s = Local(fake, dir, env);
  std::filesystem::create_directories(dir.path() + "/.aws");
  // The id under [other] must be passed over: AWS_PROFILE is not set, so only [default] counts.
  std::ofstream(dir.path() + "/.aws/credentials") << "[other]\naws_access_key_id = X\n[default]\n"
                                                     "aws_access_key_id = FILEKEY\naws_secret_access_key = fs\n";
  auto from_file = NewEcrProvider("us-west-2", s);
  ASSERT_TRUE(from_file->Enabled());
  EXPECT_EQ(from_file->Provide().at(RegionURL("us-west-2")).Password, "registry-pass");
  {
    std::lock_guard<std::mutex> l(fake.mu);
    EXPECT_EQ(fake.authorization.rfind("AWS4-HMAC-SHA256 Credential=FILEKEY/", 0), 0u);
  }

  // With the file gone and no key variables set, the role is the only source left. The first
  // provider keeps its own copy of the settings, so the change below affects only the second.
  std::filesystem::remove(dir.path() + "/.aws/credentials");
  s.metadata_url = "http://" + fake.srv.addr;  // given: asked although not on EC2
  auto from_role = NewEcrProvider("us-west-2", s);
  ASSERT_TRUE(from_role->Enabled());
  EXPECT_EQ(from_role->Provide().size(), 1u);
  std::lock_guard<std::mutex> l(fake.mu);
  EXPECT_EQ(fake.authorization.rfind("AWS4-HMAC-SHA256 Credential=ROLEKEY/", 0), 0u);
  // Role keys are temporary, and AWS accepts them only together with their session token.
  EXPECT_EQ(fake.security_token, "tok");
}

// A member of another type than the API's spoils the whole answer: no
// registry is filed from the items around it. Null members are absent.
TEST(EcrProviderTest, AnAnswerWithAMemberOfTheWrongTypeGivesNoCredentials) {
  const std::string good = machinery::reflect::Base64Encode("AWS:registry-pass");
  const std::string item = R"({"authorizationToken":")" + good + R"(","proxyEndpoint":"https://e"})";
  struct Case {
    std::string answer;
    // Never above 1, since all items of an answer share the region's one key.
    size_t entries;
  } cases[] = {
      {R"({"authorizationData":[)" + item + "]}", 1},
      {R"({"authorizationData":[)" + item + R"(,{"authorizationToken":7,"proxyEndpoint":"https://e"}]})", 0},
      {R"({"authorizationData":[)" + item + R"(,{"authorizationToken":")" + good + R"(","proxyEndpoint":[]}]})", 0},
      {R"({"authorizationData":[)" + item + R"(,"item"]})", 0},
      {R"({"authorizationData":{"a":1}})", 0},
      // Null is no value: the item lacks its token and is passed over.
      {R"({"authorizationData":[{"authorizationToken":null,"proxyEndpoint":"https://e"},)" + item + "]}", 1},
      {R"({"authorizationData":null})", 0},
  };
  // Each case gets a new server and provider, so no result carries over from the case before.
  for (const auto& c : cases) {
    FakeAws fake;
    ASSERT_TRUE(fake.srv.error.ok());
    fake.ecr_answer = c.answer;
    base::testing::TempDir dir;
    Env env;
    env.vars["AWS_ACCESS_KEY_ID"] = "AKID";
    env.vars["AWS_SECRET_ACCESS_KEY"] = "secret";
    auto p = NewEcrProvider("us-west-2", Local(fake, dir, env));
    ASSERT_TRUE(p->Enabled());
    EXPECT_EQ(p->Provide().size(), c.entries) << c.answer;
  }
}

}  // namespace
}  // namespace unicorv::pkg::credentialprovider::aws
