/*
 * Builds rule text: HashParts turns strings into a short fixed-length suffix through SHA-256 and
 * the local Base32, and WriteLine joins words into one line.
 */
#include "pkg/util/iptables/rules_text.h"

#include <openssl/sha.h>

#include <cstdint>

namespace unicorv::pkg::util::iptables {
namespace {

std::string Base32(const unsigned char* data, size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint64_t buf = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    buf = (buf << 8) | data[i];
    bits += 8;
    // Written bits stay in buf but do no harm: the mask picks five bits, and older ones shift out
    // at the top.
    while (bits >= 5) {
      out += kAlphabet[(buf >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // A 32-byte digest leaves one bit after 51 characters; it is padded with zeros on the right.
  if (bits > 0) out += kAlphabet[(buf << (5 - bits)) & 31];
  return out;
}

}  // namespace

std::string HashParts(std::initializer_list<std::string_view> parts) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  for (auto p : parts) SHA256_Update(&ctx, p.data(), p.size());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &ctx);
  return Base32(digest, sizeof digest).substr(0, 16);
}

void WriteLine(std::string* buf, const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    buf->append(words[i]);
    buf->push_back(i + 1 == words.size() ? '\n' : ' ');
  }
}

}  // namespace unicorv::pkg::util::iptables
