/*
 * Runs both decoders and the encoder over in-memory streams, with raw codecs that carry frame
 * bytes unchanged in an Unknown, so the results show the framing alone. The blocking decoder gets
 * its whole stream at once, while ReadyDecoder is fed through a body that releases bytes step by
 * step. Both meet the same sequence: a small frame, one exactly at the limit, one above it and a
 * small one after that, which shows that decoding recovers.
 */
#include "machinery/runtime/serializer/streaming/streaming.h"
#include "machinery/runtime/serializer/streaming/ready_decoder.h"

#include <gtest/gtest.h>

#include <cstring>

#include "machinery/runtime/types.h"

namespace unicorv::machinery::runtime::serializer::streaming {
namespace {

using namespace std::string_literals;

// Decodes a frame into an Unknown holding the frame's bytes.
class RawDecoder : public runtime::Decoder {
 public:
  base::Result<DecodeResult> Decode(std::string_view data, const GroupVersionKind*, const ObjectPtr&) const override {
    Unknown u;
    // Copies the bytes, since data is a view into the decoder's reused buffer.
    u.Raw = reflect::Bytes(std::string(data));
    return DecodeResult{MakeObject(u), std::nullopt};
  }
};

class RawEncoder : public runtime::Encoder {
 public:
  base::Status Encode(const Object& obj, std::string* out) const override {
    // Works for an Unknown only; the tests pass nothing else.
    out->append(obj.As<Unknown>()->Raw.data);
    return base::OkStatus();
  }
};

// Puts the body's length in front as four bytes, highest first: "small" gets 0, 0, 0, 5, and a
// body of 1 MiB gets 0, 16, 0, 0.
std::string Frame(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} + body;
}

// Leaves max_bytes at its default, so kMaxObjectBytes is the limit under test.
Decoder MakeDecoder(std::string data) {
  return Decoder(framer::NewLengthDelimitedFrameReader(std::make_unique<framer::StringReader>(std::move(data))),
                 std::make_shared<RawDecoder>());
}

// The result must be ok; callers check that first.
std::string Body(const base::Result<DecodeResult>& r) { return r->object->As<Unknown>()->Raw.data; }

// A body whose bytes arrive in pieces the test lets go; it is only ever read
// without waiting.
class PieceBody final : public framer::ReadCloser, public framer::ReadyReader {
 public:
  explicit PieceBody(std::string data) : data_(std::move(data)) {}
  framer::IoResult Read(std::span<char>) override {
    // Records the failure without stopping the test; the end of stream returned next lets the
    // caller finish.
    ADD_FAILURE() << "a ready body was read with waiting";
    return {0, framer::Eof()};
  }
  base::Status Close() override { return base::OkStatus(); }
  void SetOnReady(std::function<void()> ready) override { ready_ = std::move(ready); }
  framer::IoResult TryRead(std::span<char> buf) override {
    // The end is measured against all the data, not against what has arrived. With 10 bytes in
    // total and 4 arrived and read, n is 0 with an ok status, which ReadyDecoder takes as "wait";
    // only at position 10 does it see the end.
    if (pos_ == data_.size()) return {0, framer::Eof()};
    size_t n = std::min(buf.size(), arrived_ - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  // Lets `n` more bytes arrive.
  void Arrive(size_t n) {
    // Capped at the data's size, so TryRead cannot copy past the end of data_.
    arrived_ = std::min(data_.size(), arrived_ + n);
    if (ready_) ready_();
  }
  bool all_arrived() const { return arrived_ == data_.size(); }
  size_t read() const { return pos_; }

 private:
  std::string data_;
  size_t arrived_ = 0, pos_ = 0;
  std::function<void()> ready_;
};

TEST(StreamingDecoder, GrowsToTheLimitThenSkipsOversizedFrames) {
  std::string exact(kMaxObjectBytes, 'a');
  std::string over(kMaxObjectBytes + 1, 'b');
  Decoder d = MakeDecoder(Frame("small") + Frame(exact) + Frame(over) + Frame("after"));
  auto r = d.Decode(nullptr, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Body(r), "small");
  r = d.Decode(nullptr, nullptr);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(Body(r).size(), kMaxObjectBytes);
  r = d.Decode(nullptr, nullptr);
  // One byte over the limit is enough: the buffer is already at its maximum and the frame still
  // does not fit.
  EXPECT_EQ(r.status().message(), "object to decode was longer than maximum allowed size");
  r = d.Decode(nullptr, nullptr);
  // This call first drops the rest of the oversized frame, then returns the next one, so the
  // caller sees a single error for it.
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(Body(r), "after");
  EXPECT_TRUE(framer::IsEof(d.Decode(nullptr, nullptr).status()));
}

TEST(StreamingDecoder, CutStreamIsAnErrorNotEof) {
  // The prefix announces 2048 bytes (0x0800) but only three follow. The s suffix matters: built
  // from a plain C string, the data would end at the first zero byte.
  Decoder d = MakeDecoder("\0\0\x08\0abc"s);
  auto r = d.Decode(nullptr, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(framer::IsEof(r.status()));
  // rfind from position 0 is a prefix test, which leaves the reported capacity open. The base of 3
  // is the "abc" already taken in.
  EXPECT_EQ(r.status().message().rfind("got short buffer with n=0, base=3, cap=", 0), 0u) << r.status().message();
}

// Refuses the first write and keeps nothing of it; later writes are appended to out.
class FailOnce : public framer::Writer {
 public:
  framer::IoResult Write(std::string_view d) override {
    if (fail_) {
      fail_ = false;
      return {0, base::Unavailable("down")};
    }
    out.append(d);
    return {d.size(), {}};
  }
  std::string out;

 private:
  bool fail_ = true;
};

TEST(StreamingEncoder, OneWritePerObjectAndEmptyBufferAfterFailure) {
  FailOnce w;
  Encoder e(&w, std::make_shared<RawEncoder>());
  Unknown a, b;
  a.Raw = reflect::Bytes("first");
  b.Raw = reflect::Bytes("second");
  EXPECT_FALSE(e.Encode(Object::From(a)).ok());
  ASSERT_TRUE(e.Encode(Object::From(b)).ok());
  // Had the failed write left its bytes in the encoder's buffer, this would read "firstsecond".
  EXPECT_EQ(w.out, "second");
}

}  // namespace
}  // namespace unicorv::machinery::runtime::serializer::streaming

namespace unicorv::machinery::runtime::serializer::streaming {
namespace {

// Each outcome as text: the frame's bytes (their size when long, a JSON
// string's text), or the error.
std::string Outcome(const base::Result<DecodeResult>& r) {
  if (!r.ok()) return framer::IsEof(r.status()) ? "eof" : "error: " + r.status().message();
  std::string b = Body(r);
  // Measured before the quotes are stripped, so a JSON string at the limit gives the same text as
  // a length-delimited frame at the limit.
  if (b.size() > 16) return std::to_string(b.size()) + " bytes";
  if (b.size() >= 2 && b.front() == '"') return b.substr(1, b.size() - 2);  // a JSON string
  return b;
}

TEST(ReadyDecoder, DecodesAsTheBlockingDecoderWithoutWaiting) {
  // In the JSON stream the quotes count towards the limit: kMaxObjectBytes - 2 letters plus two
  // quotes fit exactly, while kMaxObjectBytes letters plus quotes are two bytes too long.
  struct Case {
    std::string name;
    std::string data;
    std::unique_ptr<framer::FrameScanner> (*scanner)(size_t);
  } cases[] = {
      {"length-delimited", Frame("small") + Frame(std::string(kMaxObjectBytes, 'a')) +
                               Frame(std::string(kMaxObjectBytes + 1, 'b')) + Frame("after"),
       framer::NewLengthDelimitedFrameScanner},
      {"JSON", "\"small\" \"" + std::string(kMaxObjectBytes - 2, 'a') + "\" \"" +
                   std::string(kMaxObjectBytes, 'b') + "\" \"after\"",
       framer::NewJSONFrameScanner},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_unique<PieceBody>(c.data);
    // The decoder takes ownership below, so this pointer serves both as its readiness and as the
    // test's handle, valid while d lives.
    PieceBody* body = owned.get();
    ReadyDecoder d(std::move(owned), body, c.scanner(kMaxObjectBytes), std::make_shared<RawDecoder>());
    int told = 0;
    d.SetOnReady([&] { ++told; });
    std::vector<std::string> got;
    for (;;) {
      auto r = d.TryDecode(nullptr, nullptr);
      if (r.ok() && !r->has_value()) {
        // Also keeps the loop finite: once everything has arrived, each call must yield a frame,
        // an error or the end.
        ASSERT_FALSE(body->all_arrived()) << "nothing decoded from a whole stream";
        // Less than the decoder's 16 KiB read, so the large frames come together over many calls.
        body->Arrive(7000);
        continue;
      }
      // Unwraps the optional so that objects and errors go through the same Outcome.
      base::Result<DecodeResult> one = r.ok() ? base::Result<DecodeResult>(std::move(**r))
                                              : base::Result<DecodeResult>(r.status());
      got.push_back(Outcome(one));
      // Bytes beyond the frame just decoded stay with the body.
      if (got.size() == 1) EXPECT_LE(body->read(), size_t{16 << 10});
      // Errors do not end the loop, because the frame after the oversized one must still be
      // decoded.
      if (got.back() == "eof") break;
    }
    // One expected list serves both formats, and it matches what the blocking test sees.
    EXPECT_EQ(got, (std::vector<std::string>{"small", std::to_string(kMaxObjectBytes) + " bytes",
                                             "error: object to decode was longer than maximum allowed size", "after",
                                             "eof"}));
    // Shows that the callback given to the decoder reached the body.
    EXPECT_GT(told, 0);
  }
}

}  // namespace
}  // namespace unicorv::machinery::runtime::serializer::streaming
