/*
 * Compares AppendWholeAnswer byte for byte with Beast. Each case builds one Response, appends it
 * to a string that already holds text, and expects that text followed by what Beast's write
 * functions put into a string-backed stream.
 */
#include "base/http/whole_answer.h"

#include <gtest/gtest.h>

#include <boost/beast/http/write.hpp>

namespace unicorv::base::http {
namespace {

// Beast's own serializer, writing into a string: what the answer's bytes
// must stay.
struct Sink {
  // Borrowed, so the string must outlive the sink.
  std::string& out;
  template <class Buffers>
  size_t write_some(const Buffers& b, boost::beast::error_code& ec) {
    ec = {};
    // Takes every buffer in full, so the count returned is the whole sequence and Beast has no
    // partial write to resume.
    size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it) {
      boost::asio::const_buffer c(*it);
      out.append(static_cast<const char*>(c.data()), c.size());
      n += c.size();
    }
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    boost::beast::error_code ec;
    return write_some(b, ec);
  }
};

std::string BySerializer(Response res, bool head_only) {
  std::string out;
  Sink sink{out};
  boost::beast::error_code ec;
  if (head_only) {
    // Stopping after the header needs a serializer made by hand, since bh::write on the message
    // would send the body too.
    bh::response_serializer<bh::string_body> sr{res};
    bh::write_header(sink, sr, ec);
  } else {
    bh::write(sink, res, ec);
  }
  EXPECT_FALSE(ec) << ec.message();
  return out;
}

TEST(WholeAnswerTest, TheSerializersBytesAfterWhatCameBefore) {
  struct Case {
    const char* name;
    unsigned status;
    unsigned version;
    const char* reason;  // null: the code's own
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    bool head_only;
  };
  const std::string big(100000, 'b');
  const std::vector<Case> cases = {
      {"created", 201, 11, nullptr, {{"Content-Type", "application/json"}, {"Date", "x"}}, R"({"kind":"ConfigMap"})",
       false},
      {"no fields, no body", 204, 11, nullptr, {}, "", false},
      {"own reason", 200, 11, "Fine Thanks", {{"X-A", "1"}}, "ok", false},
      {"http/1.0", 404, 10, nullptr, {{"Connection", "close"}}, "not found", false},
      {"unknown code", 599, 11, nullptr, {{"X-B", ""}}, "?", false},
      {"repeated and unknown fields in order",
       200,
       11,
       nullptr,
       {{"Set-Cookie", "a=1"}, {"x-lower", "v"}, {"Set-Cookie", "b=2"}, {"Warning", "299 - \"w\""}},
       "body",
       false},
      {"head alone", 200, 11, nullptr, {{"Content-Length", "100000"}}, big, true},
      {"large body", 200, 11, nullptr, {{"Content-Type", "text/plain"}}, big, false},
  };
  for (const auto& c : cases) {
    Response res{static_cast<bh::status>(c.status), c.version};
    if (c.reason) res.reason(c.reason);
    // insert keeps a repeated name as a separate field, where set would replace the first
    // Set-Cookie with the second.
    for (const auto& [k, v] : c.fields) res.insert(k, v);
    res.body() = c.body;
    // Adds a Content-Length field, even for the empty body, which meets the function's need for a
    // prepared answer. The head-only case brings its own length among its fields.
    if (!c.head_only) res.content_length(c.body.size());
    // Text already in the string shows that the answer is appended and does not overwrite it.
    std::string got = "before";
    AppendWholeAnswer(got, res, c.head_only);
    EXPECT_EQ(got, "before" + BySerializer(res, c.head_only)) << c.name;
  }
}

}  // namespace
}  // namespace unicorv::base::http
