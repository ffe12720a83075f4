#include "machinery/runtime/serializer/streaming/streaming.h"

#include <gtest/gtest.h>

#include "machinery/runtime/types.h"

namespace unicorv::machinery::runtime::serializer::streaming {
namespace {

using namespace std::string_literals;

// Decodes a frame into an Unknown holding the frame's bytes.
class RawDecoder : public runtime::Decoder {
 public:
  base::Result<DecodeResult> Decode(std::string_view data, const GroupVersionKind*, const ObjectPtr&) const override {
    Unknown u;
    u.Raw = reflect::Bytes(std::string(data));
    return DecodeResult{MakeObject(u), std::nullopt};
  }
};

class RawEncoder : public runtime::Encoder {
 public:
  base::Status Encode(const Object& obj, std::string* out) const override {
    out->append(obj.As<Unknown>()->Raw.data);
    return base::OkStatus();
  }
};

std::string Frame(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} + body;
}

Decoder MakeDecoder(std::string data) {
  return Decoder(framer::NewLengthDelimitedFrameReader(std::make_unique<framer::StringReader>(std::move(data))),
                 std::make_shared<RawDecoder>());
}

std::string Body(const base::Result<DecodeResult>& r) { return r->object->As<Unknown>()->Raw.data; }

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
  EXPECT_EQ(r.status().message(), "object to decode was longer than maximum allowed size");
  r = d.Decode(nullptr, nullptr);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  EXPECT_EQ(Body(r), "after");
  EXPECT_TRUE(framer::IsEof(d.Decode(nullptr, nullptr).status()));
}

TEST(StreamingDecoder, CutStreamIsAnErrorNotEof) {
  Decoder d = MakeDecoder("\0\0\x08\0abc"s);
  auto r = d.Decode(nullptr, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(framer::IsEof(r.status()));
  EXPECT_EQ(r.status().message().rfind("got short buffer with n=0, base=3, cap=", 0), 0u) << r.status().message();
}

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
  EXPECT_EQ(w.out, "second");
}

}  // namespace
}  // namespace unicorv::machinery::runtime::serializer::streaming
