/*
 * Pins down what version-2 clients can observe of an error: its status and message, its text and
 * JSON forms, and the HTTP response it fills in. Expected strings are spelled out in full, so a
 * change in member order or spacing fails too.
 */
#include "hoard/error/error.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

namespace unicorv::hoard::error {
namespace {

TEST(ErrorTest, StatusAndMessageTable) {
  struct Case {
    int code;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {100, 404, "Key not found"},
      {101, 412, "Compare failed"},
      {102, 403, "Not a file"},
      {104, 400, "Not a directory"},
      {105, 412, "Key already exists"},
      {107, 400, "Root is read only"},
      {108, 403, "Directory not empty"},
      {110, 401, "The request requires user authentication"},
      {212, 400, "A TTL must be provided on refresh"},
      {300, 500, "Raft Internal Error"},
      {301, 500, "During Leader Election"},
      {401, 400, "The event in requested index is outdated and cleared"},
      {500, 400, "Client Internal Error"},
      {999, 400, ""},  // outside the table
  };
  for (const auto& c : cases) {
    Error e = NewError(c.code, "/x", 1);
    EXPECT_EQ(e.StatusCode(), c.status) << c.code;
    EXPECT_EQ(e.Message, c.message) << c.code;
  }
}

TEST(ErrorTest, TextAndJson) {
  Error e = NewError(100, "/1/foo", 7);
  EXPECT_EQ(e.Text(), "Key not found (/1/foo)");
  EXPECT_EQ(e.ToJsonString(),
            R"({"errorCode":100,"message":"Key not found","cause":"/1/foo","index":7})");

  Error empty = NewError(107, "", 3);
  EXPECT_EQ(empty.Text(), "Root is read only ()");
  EXPECT_EQ(empty.ToJsonString(), R"({"errorCode":107,"message":"Root is read only","index":3})");

  // The inner quote must come out as \" in the JSON. Index 0 is still written, unlike an empty
  // cause.
  Error quoted = NewError(101, "[a\"b != c]", 0);
  EXPECT_EQ(quoted.ToJsonString(),
            R"({"errorCode":101,"message":"Compare failed","cause":"[a\"b != c]","index":0})");
}

TEST(ErrorTest, WriteToAddsIndexHeaderAndNewline) {
  boost::beast::http::response<boost::beast::http::string_body> res;
  // An index header already present must survive, which tells insert apart from set in WriteTo.
  res.insert("X-Hoard-Index", "3");
  NewError(105, "/1/a", 12).WriteTo(res);
  EXPECT_EQ(res.result_int(), 412u);
  EXPECT_EQ(res[boost::beast::http::field::content_type], "application/json");
  std::vector<std::string> indexes;
  // Beast keeps fields of the same name next to each other in insertion order, so walking from the
  // first match until the name changes collects them all.
  for (auto it = res.find("X-Hoard-Index"); it != res.end() && it->name_string() == "X-Hoard-Index";
       ++it) {
    indexes.emplace_back(it->value());
  }
  EXPECT_EQ(indexes, (std::vector<std::string>{"3", "12"}));
  EXPECT_EQ(res.body(),
            "{\"errorCode\":105,\"message\":\"Key already exists\",\"cause\":\"/1/a\",\"index\":12}\n");
}

}  // namespace
}  // namespace unicorv::hoard::error
