/*
 * Checks ParseCSR against requests made by NewCSRPEM: a known subject must come back unchanged,
 * and damaged or mislabelled input must be refused. Rewrap makes the bad input by taking a good
 * request's DER and writing it again under another label or with bytes added.
 */
#include "pkg/controller/certificates/csr.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <string>

#include "base/tls/pem.h"

namespace unicorv::pkg::controller::certificates {
namespace {

ParsedCSR Subject() {
  ParsedCSR want;
  want.common_name = "system:node:n1";
  want.organizations = {"system:nodes"};
  want.dns_names = {"n1.example"};
  want.email_addresses = {"ops@example.com"};
  // One address of each family. They are spelled as inet_ntop writes them, because the test
  // compares text: a longer spelling of the second would parse but not match.
  want.ip_addresses = {"10.0.0.1", "fd00::1"};
  return want;
}

std::string Request() {
  // Made once and used for every request in this file.
  static auto key = *base::tls::NewECKey("P-256");
  return *NewCSRPEM(Subject(), key.get());
}

// The request's DER with `extra` appended, in a fresh PEM block of `type`.
std::string Rewrap(const std::string& pem, const std::string& type, const std::string& extra) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  EXPECT_EQ(PEM_read_bio(in, &name, &header, &data, &len), 1);
  BIO_free(in);
  // Built from pointer and length, since DER may contain zero bytes.
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  der += extra;
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio(out, type.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* p = nullptr;
  long n = BIO_get_mem_data(out, &p);
  std::string text(p, static_cast<size_t>(n));
  BIO_free(out);
  return text;
}

TEST(ParseCSRTest, ReadsTheSubjectAndNamesOfTheFirstBlock) {
  // The second input has a line of text in front, which the parser must skip to reach the block.
  for (const std::string& pem : {Request(), "notes before the block\n" + Request()}) {
    auto got = ParseCSR(pem);
    ASSERT_TRUE(got.ok()) << got.status().message();
    const ParsedCSR want = Subject();
    EXPECT_EQ(got->common_name, want.common_name);
    EXPECT_EQ(got->organizations, want.organizations);
    EXPECT_EQ(got->dns_names, want.dns_names);
    EXPECT_EQ(got->email_addresses, want.email_addresses);
    EXPECT_EQ(got->ip_addresses, want.ip_addresses);
    ASSERT_NE(got->req, nullptr);
  }
}

// The controllers read a request by the rules the API server checked it
// with: what the server would refuse is refused here too.
TEST(ParseCSRTest, RefusesWhatTheServerRefuses) {
  const std::string kWrongType = "PEM block type must be CERTIFICATE REQUEST";
  // The third case overwrites base64 text: the BEGIN line and its newline take 36 characters, so
  // position 40 spares the first four, or three bytes of DER, and the eight "A"s turn the next six
  // bytes into zeros. The fourth appends a complete ASN.1 NULL; its length of 2 is given because a
  // C string would end before the zero byte.
  struct Case {
    const char* name;
    std::string pem;
    std::string want;  // the whole message; empty: any refusal
  } cases[] = {
      {"no block", "no pem here", kWrongType},
      {"a certificate first", Rewrap(Request(), "CERTIFICATE", "") + Request(), kWrongType},
      {"not a request inside", Rewrap(Request(), "CERTIFICATE REQUEST", "").replace(40, 8, "AAAAAAAA"), ""},
      {"bytes after the request", Rewrap(Request(), "CERTIFICATE REQUEST", std::string("\x05\x00", 2)),
       "asn1: trailing data after the certificate request"},
  };
  for (const auto& c : cases) {
    auto got = ParseCSR(c.pem);
    ASSERT_FALSE(got.ok()) << c.name;
    // The corrupted request only has to be refused; which message it gets is left open.
    if (!c.want.empty()) EXPECT_EQ(got.status().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace unicorv::pkg::controller::certificates
