/*
 * Tests the codec factory on a small scheme in which Box is the internal form and BoxV1 the v1
 * form of the same kind, with metav1::Status as an unversioned type. The fixture registers the
 * types and owns the factory; the tests then check the media type list, recognition of each
 * format, conversion on reading and writing, and the factories that do not convert.
 */
#include "machinery/runtime/serializer/codec_factory.h"

#include <gtest/gtest.h>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/runtime/types.h"

namespace unicorv::machinery::runtime::serializer {

namespace metav1 = apis::meta::v1;

struct Box {
  metav1::TypeMeta TypeMeta;
  std::string Name;
  int64_t Size = 0;
  bool operator==(const Box&) const = default;
};
UNICORV_DECLARE_RECORD(Box);
UNICORV_RECORD(Box, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(Name, "name").Proto(1), UNICORV_FIELD(Size, "size").Proto(2))

struct BoxV1 {
  metav1::TypeMeta TypeMeta;
  std::string Name;
  int64_t Size = 0;
  bool operator==(const BoxV1&) const = default;
};
UNICORV_DECLARE_RECORD(BoxV1);
// The field names and types match those of Box. The fixture registers no conversion function, so
// the converter has only this likeness to go by.
UNICORV_RECORD(BoxV1, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(Name, "name").Proto(1),
               UNICORV_FIELD(Size, "size").Proto(2))

namespace {

using namespace std::string_literals;

class CodecFactoryTest : public ::testing::Test {
 protected:
  // The factory member is built before this body runs, so it first sees an empty scheme. That
  // works because it keeps a pointer to the scheme and the types are in place before the first
  // decode.
  CodecFactoryTest() {
    scheme_.AddKnownTypeWithName<Box>(GroupVersionKind{"g", "__internal", "Box"});
    scheme_.AddKnownTypeWithName<BoxV1>(GroupVersionKind{"g", "v1", "Box"});
    scheme_.AddUnversionedTypes<metav1::Status>(GroupVersion("", "v1"));
  }
  Scheme scheme_;
  // Must stay declared after scheme_: members are built in declaration order and destroyed in
  // reverse, so the scheme outlives the factory that points to it.
  CodecFactory factory_{&scheme_};
};

TEST_F(CodecFactoryTest, MediaTypes) {
  auto infos = factory_.SupportedMediaTypes();
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[0].MediaType, "application/json");
  EXPECT_EQ(infos[1].MediaType, "application/yaml");
  EXPECT_EQ(infos[2].MediaType, "application/vnd.corvane.protobuf");
  EXPECT_TRUE(infos[0].PrettySerializer && !infos[1].PrettySerializer && !infos[2].PrettySerializer);
  EXPECT_TRUE(infos[0].StreamSerializer && !infos[1].StreamSerializer && infos[2].StreamSerializer);
  EXPECT_TRUE(infos[0].EncodesAsText && infos[1].EncodesAsText && !infos[2].EncodesAsText);
}

TEST_F(CodecFactoryTest, UniversalDeserializerSniffsEachFormat) {
  auto u = factory_.UniversalDeserializer();
  // The leading blank, line break and tab must be skipped before the opening brace can mark the
  // body as JSON.
  auto j = u->Decode(" \n\t{\"apiVersion\":\"g/v1\",\"kind\":\"Box\",\"name\":\"j\"}", nullptr, nullptr);
  ASSERT_TRUE(j.ok()) << j.status().ToString();
  EXPECT_EQ(j->object->As<BoxV1>()->Name, "j");
  auto y = u->Decode("apiVersion: g/v1\nkind: Box\nname: yml\n", nullptr, nullptr);
  ASSERT_TRUE(y.ok()) << y.status().ToString();
  EXPECT_EQ(y->object->As<BoxV1>()->Name, "yml");
  // The s suffix makes a std::string of full length; a plain literal would end at its first zero
  // byte. The literal is split before Box because B is a hex digit and would otherwise be read as
  // part of the escape before it.
  auto p = u->Decode("cvz\0\x0a\x0b\x0a\x04g/v1\x12\x03" "Box\x12\x03\x0a\x01p\x1a\x00\x22\x00"s, nullptr, nullptr);
  ASSERT_TRUE(p.ok()) << p.status().ToString();
  EXPECT_EQ(p->object->As<BoxV1>()->Name, "p");
  // A broken JSON body reports the JSON error; YAML is not tried.
  auto bad = u->Decode("{\"apiVersion\":", nullptr, nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.status().message().find("couldn't get version/kind"), std::string::npos) << bad.status().message();
  // The JSON test looks through 2048 bytes of white space, past the 1024
  // that a plain format question sees; beyond that the body is not JSON's.
  auto claimed = u->Decode(std::string(1500, ' ') + "{\"apiVersion\":", nullptr, nullptr);
  ASSERT_FALSE(claimed.ok());
  EXPECT_NE(claimed.status().message().find("couldn't get version/kind"), std::string::npos)
      << claimed.status().message();
  auto unclaimed = u->Decode(std::string(2100, ' ') + "{\"apiVersion\":", nullptr, nullptr);
  ASSERT_FALSE(unclaimed.ok());
  EXPECT_EQ(unclaimed.status().message().find("couldn't get version/kind"), std::string::npos)
      << unclaimed.status().message();
}

TEST_F(CodecFactoryTest, UniversalDecoderConvertsToInternalAndLegacyCodecWritesVersion) {
  auto d = factory_.UniversalDecoder();
  // The data names v1, so the result is decoded as BoxV1 and then converted; finding a Box below
  // proves that the conversion took place.
  auto r = d->Decode("{\"apiVersion\":\"g/v1\",\"kind\":\"Box\",\"size\":3}", nullptr, nullptr);
  ASSERT_TRUE(r.ok()) << r.status().ToString();
  ASSERT_NE(r->object->As<Box>(), nullptr);
  EXPECT_EQ(r->object->As<Box>()->Size, 3);

  auto codec = factory_.LegacyCodec({GroupVersion("g", "v1")});
  std::string out;
  Box b;
  b.Size = 2;
  ASSERT_TRUE(codec->Encode(Object::From(b), &out).ok());
  // The empty name is written because its field has no omitempty, and the line break at the end
  // comes from the compact JSON path. The apiVersion shows that the internal Box was converted to
  // g/v1.
  EXPECT_EQ(out, "{\"kind\":\"Box\",\"apiVersion\":\"g/v1\",\"name\":\"\",\"size\":2}\n");

  // Status is unversioned: it comes back as decoded.
  auto s = d->Decode("{\"kind\":\"Status\",\"apiVersion\":\"v1\",\"status\":\"Failure\"}", nullptr, nullptr);
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  EXPECT_NE(s->object->As<metav1::Status>(), nullptr);
}

TEST_F(CodecFactoryTest, DirectAndWrappedFactories) {
  DirectCodecFactory direct(factory_);
  auto info = factory_.SupportedMediaTypes()[0];
  // A null target is fine here, as the direct factory drops it.
  auto dec = direct.DecoderToVersion(info.Serializer, nullptr);
  auto r = dec->Decode("{\"apiVersion\":\"g/v1\",\"kind\":\"Box\"}", nullptr, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->object->Kind().Empty());
  NegotiatedSerializerWrapper wrapped(info);
  std::shared_ptr<const Encoder> enc = info.Serializer;
  // Comparing the pointers shows that the wrapper adds no layer around the encoder.
  EXPECT_EQ(wrapped.EncoderForVersion(enc, nullptr).get(), enc.get());
  EXPECT_EQ(wrapped.SupportedMediaTypes().size(), 1u);
}

}  // namespace
}  // namespace unicorv::machinery::runtime::serializer
