/*
 * Runs both scanners over small streams cut in many ways and compares what they find, written as a
 * list of strings, with the expected list. ScanInPieces plays the caller's part: it drops the used
 * bytes, feeds the next piece only when the scanner has nothing left to report, and stops at the
 * first status that is not OK. One table of JSON streams also goes through the blocking reader,
 * which must give the same frames and the same error text.
 */
#include "machinery/util/framer/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machinery/util/framer/framer.h"

namespace unicorv::machinery::util::framer {
namespace {

using namespace std::string_literals;

std::string Frame(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         body;
}

// Other errors keep their message, so a case also fixes the exact text.
std::string Outcome(const base::Status& st) {
  if (IsEof(st)) return "eof";
  if (IsUnexpectedEof(st)) return "unexpected eof";
  return "error: " + st.message();
}

// Feeds `data` in pieces that end at `cuts`, as a reader told of each piece
// would, and tells what it found: each frame, each too-long frame, and the
// end. The bytes held never exceed `max` plus a header and the last piece.
std::vector<std::string> ScanInPieces(FrameScanner& sc, const std::string& data, const std::vector<size_t>& cuts,
                                      size_t max) {
  std::vector<std::string> out;
  std::string buf;
  size_t fed = 0, next_cut = 0;
  for (;;) {
    // The end is told in the same call that first shows the last piece.
    bool ended = fed == data.size();
    Scan s = sc.Next(buf, ended);
    if (s.frame) out.push_back("frame " + buf.substr(s.begin, s.size));
    if (s.too_long) out.push_back("too long");
    buf.erase(0, s.used);
    // Looked at after frame and too_long, since one Scan can carry too_long and UnexpectedEof()
    // together, as for a JSON value above the maximum that is cut.
    if (!s.status.ok()) {
      out.push_back(Outcome(s.status));
      return out;
    }
    // The buffer may hold further frames, so the scanner is asked again before more is fed.
    if (s.frame || s.too_long || s.used > 0) continue;
    if (ended) {
      out.push_back("scanner asked for more after the end");
      return out;
    }
    size_t upto = next_cut < cuts.size() ? cuts[next_cut++] : data.size();
    buf.append(data, fed, upto - fed);
    EXPECT_LE(buf.size(), max + 4 + (upto - fed)) << "an oversized frame is held, not skipped";
    fed = upto;
  }
}

// What the blocking JSON reader makes of the same bytes.
std::vector<std::string> ReadBlocking(const std::string& data) {
  auto r = NewJSONFrameReader(std::make_unique<StringReader>(data));
  std::vector<std::string> out;
  // Larger than each stream compared here, so ShortBuffer does not come up and a status other than
  // OK is the end.
  std::string buf(1 << 16, '\0');
  for (;;) {
    IoResult res = r->Read(buf);
    if (!res.status.ok()) {
      out.push_back(Outcome(res.status));
      return out;
    }
    out.push_back("frame " + buf.substr(0, res.n));
  }
}

struct Case {
  std::string name;
  std::string data;
  // The frames in order, then how the stream ended, as Outcome words it.
  std::vector<std::string> want;
};

// Every case whole, byte by byte, and cut in two at every byte.
void RunCases(const std::vector<Case>& cases, size_t max, std::unique_ptr<FrameScanner> (*make)(size_t),
              bool compare_blocking) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<size_t>> splits = {{}};
    std::vector<size_t> bytes;
    // A 5-byte stream gives 6 runs: whole, cut in two at 1 to 4, and byte by byte.
    for (size_t i = 1; i < c.data.size(); ++i) {
      bytes.push_back(i);
      splits.push_back({i});
    }
    splits.push_back(bytes);
    for (const auto& cuts : splits) {
      auto sc = make(max);
      ASSERT_EQ(ScanInPieces(*sc, c.data, cuts, max), c.want) << "cut at " << (cuts.size() == 1 ? cuts[0] : 0);
    }
    // NewJSONFrameReader takes no maximum, so it has no counterpart to a "too long" entry.
    bool too_long = std::find(c.want.begin(), c.want.end(), "too long") != c.want.end();
    if (compare_blocking && !too_long) EXPECT_EQ(ReadBlocking(c.data), c.want);
  }
}

TEST(FrameScanner, JSONValuesAsTheBlockingReaderSplitsThem) {
  const std::string big(20, 'x');
  // The longest value here has 13 bytes, so the limit of 16 plays no part. The malformed value
  // fails at offset 8, the brace after tru, and that error ends the run before the {} behind it.
  RunCases(
      {
          {"values of every kind", " {\"a\":1}\n[1,2]\t\"s\" 12 true null \r\n",
           {"frame {\"a\":1}", "frame [1,2]", "frame \"s\"", "frame 12", "frame true", "frame null", "eof"}},
          {"brackets and escapes inside strings", R"({"a":"}\"{["}{"b":"\\"})",
           {R"(frame {"a":"}\"{["})", R"(frame {"b":"\\"})", "eof"}},
          {"empty stream", "", {"eof"}},
          {"only white space", " \n\t ", {"eof"}},
          {"cut inside an object", "{\"a\":1} {\"b\"", {"frame {\"a\":1}", "unexpected eof"}},
          {"cut inside a string", "\"abc", {"unexpected eof"}},
          {"a stray close", "{\"a\":1}}", {"frame {\"a\":1}", "error: invalid character '}' looking for beginning of value"}},
          {"a malformed value", "{\"a\":tru} {}",
           {"error: invalid JSON value at offset 8: Invalid value."}},
          {"a NUL inside", "[\"a\0\"]"s, {"error: invalid character '\\x00' in JSON value"}},
      },
      16, NewJSONFrameScanner, true);
  // The first object is exactly 18 bytes, the limit. The one with `big` has 6 + 20 + 2 = 28, and
  // the long scalar has 21 digits.
  RunCases(
      {
          {"the largest frame fits", "{\"a\":\"0123456789\"}", {"frame {\"a\":\"0123456789\"}", "eof"}},
          {"a longer object is skipped", "{\"a\":\"" + big + "\"} {\"b\":2}", {"too long", "frame {\"b\":2}", "eof"}},
          {"a longer scalar is skipped", "123456789012345678901 7", {"too long", "frame 7", "eof"}},
          {"a longer object cut", "[\"" + big, {"too long", "unexpected eof"}},
      },
      18, NewJSONFrameScanner, false);
}

TEST(FrameScanner, LengthDelimitedFrames) {
  // The limit of 8 is for the body without its header: 8 bytes pass and 9 do not. The last case
  // keeps the header and 4 of 9 body bytes, which is enough to report the frame too long before
  // the end cuts it.
  RunCases(
      {
          {"frames, an empty one among them", Frame("abc") + Frame("") + Frame("12345678"),
           {"frame abc", "frame ", "frame 12345678", "eof"}},
          {"empty stream", "", {"eof"}},
          {"cut inside a header", Frame("abc") + "\0\0"s, {"frame abc", "unexpected eof"}},
          {"cut inside a body", Frame("abc") + Frame("xyz").substr(0, 5), {"frame abc", "unexpected eof"}},
          {"a longer frame is skipped", Frame("123456789") + Frame("ok"), {"too long", "frame ok", "eof"}},
          {"a longer frame cut", Frame("123456789").substr(0, 8), {"too long", "unexpected eof"}},
      },
      8, NewLengthDelimitedFrameScanner, false);
}

}  // namespace
}  // namespace unicorv::machinery::util::framer
