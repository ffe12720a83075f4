/*
 * Checks the bytes a Write puts on the wire, and the count, status and contents of each Read. The
 * length-delimited tests build their input with Frame and LengthReader, while several JSON tests
 * go through ReadAllJSON, which joins the pieces of a value and passes on the status that ended
 * the stream. Small local readers and writers act as peers that fail or stall. Buffer sizes are
 * part of the cases, as they decide whether a frame arrives whole or in pieces.
 */
#include "machinery/util/framer/framer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace unicorv::machinery::util::framer {
namespace {

using namespace std::string_literals;

// Builds the header by hand, most significant byte first, so a reader test does not depend on the
// writer. The casts keep the low 8 bits of each shift: a body of 258 bytes gives 0, 0, 1, 2.
std::string Frame(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string h{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                static_cast<char>(n)};
  return h + body;
}

std::unique_ptr<ReadCloser> LengthReader(std::string data) {
  return NewLengthDelimitedFrameReader(std::make_unique<StringReader>(std::move(data)));
}

TEST(LengthDelimitedFrameWriter, WritesHeaderThenBodyOnePerWrite) {
  StringWriter out;
  auto w = NewLengthDelimitedFrameWriter(&out);
  // An empty body still makes a frame: the bare header, four zero bytes.
  IoResult r = w->Write("");
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(out.str(), "\0\0\0\0"s);
  out.clear();
  r = w->Write(std::string(0x0102, 'x'));
  EXPECT_EQ(r.n, 0x0102u);  // the header is not counted
  EXPECT_EQ(out.str().substr(0, 4), "\0\0\x01\x02"s);
  EXPECT_EQ(out.str().size(), 4u + 0x0102);
}

// A writer that accepts `budget` bytes and then fails.
class FailingWriter : public Writer {
 public:
  explicit FailingWriter(size_t budget) : budget_(budget) {}
  IoResult Write(std::string_view data) override {
    ++calls;
    size_t n = std::min(budget_, data.size());
    budget_ -= n;
    out.append(data.substr(0, n));
    if (n < data.size()) return {n, base::Unavailable("broken pipe")};
    return {n, {}};
  }
  std::string out;
  int calls = 0;

 private:
  size_t budget_;
};

TEST(LengthDelimitedFrameWriter, FailedWriteBreaksTheStream) {
  struct Case {
    // The header takes 4 bytes, so a budget of 2 ends inside it, and a budget of 6 lets the header
    // and 2 bytes of "hello" through.
    size_t budget;
    std::string what;
  } cases[] = {{2, "header cut"}, {6, "body cut"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FailingWriter out(c.budget);
    auto w = NewLengthDelimitedFrameWriter(&out);
    IoResult r = w->Write("hello");
    EXPECT_FALSE(r.status.ok());
    int calls = out.calls;
    // The peer holds a partial frame: nothing more may be written after it.
    r = w->Write("next");
    EXPECT_FALSE(r.status.ok());
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(out.calls, calls);
  }
}

// With a 3-byte buffer "abcde" comes as 3 bytes with ShortBuffer and 2 with OK, so OK marks the
// end of a frame. The empty frame gives count 0 with OK; only the status tells it from the end of
// the stream.
TEST(LengthDelimitedFrameReader, DeliversFramesInPiecesWithShortBuffer) {
  auto r = LengthReader(Frame("abcde") + Frame("") + Frame("xy"));
  char buf[3];
  IoResult res = r->Read(buf);
  EXPECT_EQ(res.n, 3u);
  EXPECT_TRUE(IsShortBuffer(res.status));
  EXPECT_EQ(std::string(buf, 3), "abc");
  res = r->Read(buf);
  EXPECT_EQ(res.n, 2u);
  EXPECT_TRUE(res.status.ok());
  EXPECT_EQ(std::string(buf, 2), "de");
  res = r->Read(buf);
  EXPECT_EQ(res.n, 0u);
  EXPECT_TRUE(res.status.ok()) << res.status.ToString();
  res = r->Read(buf);
  EXPECT_EQ(std::string(buf, res.n), "xy");
  EXPECT_TRUE(res.status.ok());
  res = r->Read(buf);
  EXPECT_TRUE(IsEof(res.status));
  EXPECT_EQ(res.n, 0u);
}

TEST(LengthDelimitedFrameReader, TruncatedStreams) {
  char buf[16];
  {
    auto r = LengthReader("\0\0"s);
    IoResult res = r->Read(buf);
    EXPECT_TRUE(IsUnexpectedEof(res.status));
    EXPECT_EQ(res.n, 0u);
  }
  {
    // Ends inside the body: short buffer while the frame has bytes left.
    auto r = LengthReader("\0\0\0\x08" "abc"s);
    IoResult res = r->Read(buf);
    EXPECT_TRUE(IsShortBuffer(res.status));
    EXPECT_EQ(res.n, 3u);
    // Asking again does not turn the cut into a normal end: ShortBuffer with count 0 tells the
    // caller that the frame will not be completed.
    res = r->Read(buf);
    EXPECT_TRUE(IsShortBuffer(res.status));
    EXPECT_EQ(res.n, 0u);
  }
}

// A source that answers every read with nothing and no error must not hold
// the reader in a loop: the read fails instead.
TEST(LengthDelimitedFrameReader, SourceThatGivesNothingFailsTheRead) {
  struct Empty : ReadCloser {
    IoResult Read(std::span<char>) override { return {0, {}}; }
    base::Status Close() override { return {}; }
  };
  // The header promises 5 bytes that never come, so the stall falls in the body; Empty stalls in
  // the header.
  struct HeaderOnly : ReadCloser {
    IoResult Read(std::span<char> buf) override {
      if (sent) return {0, {}};
      sent = true;
      std::memcpy(buf.data(), "\0\0\0\x05", 4);
      return {4, {}};
    }
    base::Status Close() override { return {}; }
    bool sent = false;
  };
  char buf[8];
  std::unique_ptr<ReadCloser> readers[] = {NewLengthDelimitedFrameReader(std::make_unique<Empty>()),
                                           NewLengthDelimitedFrameReader(std::make_unique<HeaderOnly>())};
  for (auto& r : readers) {
    IoResult res = r->Read(buf);
    EXPECT_EQ(res.n, 0u);
    EXPECT_FALSE(res.status.ok());
    // Eof() here would pass a stalled source off as a stream that ended between frames.
    EXPECT_FALSE(IsEof(res.status));
  }
}

TEST(LengthDelimitedFrame, RoundTripThroughWriterAndReader) {
  StringWriter out;
  auto w = NewLengthDelimitedFrameWriter(&out);
  std::vector<std::string> frames = {"one", std::string(5000, 'z'), "", "\0\xff"s};
  for (const auto& f : frames) ASSERT_TRUE(w->Write(f).status.ok());
  auto r = LengthReader(out.str());
  for (const auto& f : frames) {
    // 8192 bytes hold the largest frame, 5000, so each frame must come in one Read with OK.
    std::string buf(8192, '\0');
    IoResult res = r->Read(buf);
    ASSERT_TRUE(res.status.ok());
    EXPECT_EQ(buf.substr(0, res.n), f);
  }
}

// Collects whole values until a status other than OK or ShortBuffer, which goes to `last`.
// ShortBuffer means that more of the same value follows, so `cur` grows until OK closes it; pieces
// of a value that then fails are dropped.
std::vector<std::string> ReadAllJSON(const std::string& in, size_t bufsize, base::Status* last) {
  auto r = NewJSONFrameReader(std::make_unique<StringReader>(in));
  std::vector<std::string> out;
  std::string cur;
  for (;;) {
    std::string buf(bufsize, '\0');
    IoResult res = r->Read(buf);
    cur.append(buf.data(), res.n);
    if (IsShortBuffer(res.status)) continue;
    if (!res.status.ok()) {
      *last = res.status;
      return out;
    }
    out.push_back(cur);
    cur.clear();
  }
}

TEST(JSONFrameReader, SplitsValuesExactly) {
  base::Status last;
  // The first value has a closing brace and an escaped quote inside a string, and neither may end
  // it early. The last scalar is ended by the end of the stream alone.
  auto got = ReadAllJSON(" {\"a\": [1, \"}\\\"\"]}\n\n  [2]\t\"s\" 12 true null", 64, &last);
  EXPECT_EQ(got, (std::vector<std::string>{"{\"a\": [1, \"}\\\"\"]}", "[2]", "\"s\"", "12", "true",
                                           "null"}));
  EXPECT_TRUE(IsEof(last));
}

TEST(JSONFrameReader, LongValueComesInPieces) {
  std::string v = "{\"k\":\"" + std::string(100, 'x') + "\"}";
  auto r = NewJSONFrameReader(std::make_unique<StringReader>(v + "{}"));
  char buf[32];
  std::string got;
  int shorts = 0;
  for (;;) {
    IoResult res = r->Read(buf);
    got.append(buf, res.n);
    if (!IsShortBuffer(res.status)) {
      ASSERT_TRUE(res.status.ok());
      break;
    }
    ++shorts;
  }
  EXPECT_EQ(got, v);
  // The value is 6 + 100 + 2 = 108 bytes: three reads of 32 give ShortBuffer and the fourth gives
  // the last 12 with OK.
  EXPECT_EQ(shorts, 3);
  IoResult res = r->Read(buf);
  EXPECT_EQ(std::string(buf, res.n), "{}");
}

TEST(JSONFrameReader, MalformedInput) {
  struct Case {
    std::string in;
    // True where the stream ends with the value still open, false where the text itself is wrong.
    // "tru" is false because the end of the stream completes a scalar, which then fails as
    // malformed.
    bool unexpected_eof;
  } cases[] = {
      {"{\"a\":", true}, {"[1,2", true}, {"\"open", true}, {"{\"a\" 1}", false},
      {"tru", false},    {"}", false},   {"[1,]", false},  {std::string(100000, '['), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 20));
    base::Status last;
    auto got = ReadAllJSON(c.in, 64, &last);
    EXPECT_TRUE(got.empty());
    EXPECT_FALSE(last.ok());
    EXPECT_FALSE(IsEof(last));
    EXPECT_EQ(IsUnexpectedEof(last), c.unexpected_eof) << last.ToString();
  }
}

TEST(JSONFrameReader, SourceThatGivesNothingFailsTheRead) {
  // Gives part of a value, then nothing and no error; after many calls it
  // would end the stream, so a reader that kept asking ends with EOF.
  struct Stalls : ReadCloser {
    IoResult Read(std::span<char> buf) override {
      ++calls;
      if (calls == 1 && !prefix.empty()) {
        std::memcpy(buf.data(), prefix.data(), prefix.size());
        return {prefix.size(), {}};
      }
      if (calls > 1000) return {0, Eof()};
      return {0, {}};
    }
    base::Status Close() override { return {}; }
    std::string prefix;
    int calls = 0;
  };
  for (std::string prefix : {"", "{\"a\":"}) {
    SCOPED_TRACE(prefix);
    auto src = std::make_unique<Stalls>();
    src->prefix = prefix;
    Stalls* seen = src.get();
    auto r = NewJSONFrameReader(std::move(src));
    char buf[16];
    IoResult res = r->Read(buf);
    EXPECT_EQ(res.n, 0u);
    EXPECT_EQ(res.status.message(), "reader returned no bytes and no error");
    // The empty prefix stalls on the first call and the other on the second, so a third call would
    // mean that the reader tried again after getting nothing.
    EXPECT_LE(seen->calls, 2);
  }
}

TEST(JSONFrameReader, DeepButCompleteValueDoesNotRecurse) {
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  base::Status last;
  // The buffer of 1048576 bytes holds all 400000, so the value fits in one Read. Recursion per
  // bracket would need 200000 nested calls.
  auto got = ReadAllJSON(deep, 1 << 20, &last);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), deep.size());
}

}  // namespace
}  // namespace unicorv::machinery::util::framer
