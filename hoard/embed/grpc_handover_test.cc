#include "hoard/embed/grpc_handover.h"

#include <gtest/gtest.h>

#include <string>

namespace unicorv::hoard::embed {
namespace {

using base::http::FirstBytes;

std::string Frame(char type, char flags, std::string_view payload) {
  std::string f = {0, 0, static_cast<char>(payload.size()), type, flags, 0, 0, 0, 1};
  return f + std::string(payload);
}

// A header block of literals without indexing: what the decision reads.
std::string Headers(std::string_view content_type) {
  std::string b;
  for (auto [n, v] : {std::pair<std::string_view, std::string_view>{":method", "POST"},
                      {":path", "/hoardserverpb.KV/Put"},
                      {"content-type", content_type}}) {
    b += '\0';
    b += static_cast<char>(n.size());
    b += n;
    b += static_cast<char>(v.size());
    b += v;
  }
  return b;
}

TEST(GRPCHandoverTest, AConnectionIsGRPCsByItsFirstRequestOrWhenNoneCameInTime) {
  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + Frame(0x4, 0, "");
  struct Case {
    std::string name, head;
    FirstBytes now, last;
  } cases[] = {
      {"nothing yet", "", FirstBytes::kMore, FirstBytes::kServe},
      {"part of the preface", preface.substr(0, 10), FirstBytes::kMore, FirstBytes::kServe},
      {"settings only", preface, FirstBytes::kMore, FirstBytes::kTake},
      {"a gRPC call", preface + Frame(0x1, 0x4, Headers("application/grpc")), FirstBytes::kTake, FirstBytes::kTake},
      {"a JSON request", preface + Frame(0x1, 0x4, Headers("application/json")), FirstBytes::kServe,
       FirstBytes::kServe},
      {"a block continued", preface + Frame(0x1, 0, Headers("application/grpc")), FirstBytes::kServe,
       FirstBytes::kServe},
      {"not HTTP/2", "GET / HTTP/1.1\r\n\r\n", FirstBytes::kServe, FirstBytes::kServe},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecideFirstRequest(c.head, false), c.now) << c.name;
    EXPECT_EQ(DecideFirstRequest(c.head, true), c.last) << c.name;
  }
}

}  // namespace
}  // namespace unicorv::hoard::embed
