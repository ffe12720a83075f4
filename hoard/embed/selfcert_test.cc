/*
 * Runs SelfCert on a fresh temporary directory and checks the pair it leaves from three sides: the
 * TLS settings returned, the permission bits on disk, and the names OpenSSL accepts for the parsed
 * certificate. The steps build on each other, as the last one calls SelfCert again on the files of
 * the first.
 */
#include "hoard/embed/selfcert.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"

namespace unicorv::hoard::embed {
namespace {

std::string Slurp(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SelfCertTest, MakesOnceWithAddressesAsIPEntriesAndPrivateFiles) {
  ::unicorv::base::testing::TempDir tmp_root;
  std::string root = tmp_root.path();
  std::string dir = root + "/fixtures/client";
  auto info = SelfCert(dir, {"127.0.0.1:2379", "localhost:2379", "[::1]:2379", "node.example"});
  ASSERT_TRUE(info.ok()) << info.status().ToString();
  EXPECT_EQ(info->CertFile, dir + "/cert.pem");
  EXPECT_EQ(info->KeyFile, dir + "/key.pem");
  // Its clients skip the server check; the same files given by hand do not.
  EXPECT_TRUE(info->SelfCert);
  EXPECT_TRUE(info->ClientFiles().insecure_skip_verify);
  TLSInfo named{.CertFile = info->CertFile, .KeyFile = info->KeyFile};
  EXPECT_FALSE(named.ClientFiles().insecure_skip_verify);

  struct stat st{};
  // The test makes neither directory itself, so the parent created on the way is held to the same
  // mode as the leaf.
  for (const std::string& d : {dir, root + "/fixtures"}) {
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  ASSERT_EQ(stat(info->KeyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  FILE* f = fopen(info->CertFile.c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  ASSERT_NE(x, nullptr);
  // Every name the certificate is good for, as the verifier sees it.
  EXPECT_EQ(X509_check_ip_asc(x, "127.0.0.1", 0), 1);
  // Given as "[::1]:2379": the brackets and the port must be gone from the entry for this to
  // match.
  EXPECT_EQ(X509_check_ip_asc(x, "::1", 0), 1);
  EXPECT_EQ(X509_check_host(x, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(x, "node.example", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_host(x, "127.0.0.1", 0, 0, nullptr), 1);  // not a DNS name
  char org[32] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_organizationName, org, sizeof(org));
  EXPECT_STREQ(org, "hoard");
  EXPECT_EQ(X509_check_purpose(x, X509_PURPOSE_SSL_SERVER, 0), 1);
  X509_free(x);

  // Existing files are reused as they are.
  std::string cert = Slurp(info->CertFile);
  // Another host is asked for on purpose: a newly made certificate would differ, so equal bytes
  // show that the first one was kept.
  ASSERT_TRUE(SelfCert(dir, {"10.0.0.1:1"}).ok());
  EXPECT_EQ(Slurp(info->CertFile), cert);
}

}  // namespace
}  // namespace unicorv::hoard::embed
