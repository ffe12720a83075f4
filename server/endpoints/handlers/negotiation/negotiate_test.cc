/*
 * Checks the negotiation functions against a real codec factory, then the Accept parser alone.
 * Most tests walk a table: a case gives the header, and sometimes the target and user agent, with
 * the media type or serializer that must win, where an empty expected type stands for a refusal.
 * Refusals are checked down to status code, reason and message. Since a missing header picks the
 * first media type and messages list them in sequence, the order of the factory's media types is
 * part of what these tests fix.
 */
#include "server/endpoints/handlers/negotiation/negotiate.h"

#include <gtest/gtest.h>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/runtime/scheme.h"
#include "server/endpoints/handlers/negotiation/accept.h"

namespace unicorv::server::endpoints::handlers::negotiation {
namespace {

namespace http = base::http;
namespace ser = machinery::runtime::serializer;

class NegotiateTest : public ::testing::Test {
 protected:
  // The body runs after both members are built, so Status is registered in a scheme the factory
  // already points to.
  NegotiateTest() { scheme_.AddUnversionedTypes<metav1::Status>(machinery::runtime::GroupVersion("", "v1")); }

  // An empty accept or ua leaves the header out altogether, so the "" cases test an absent header
  // and not one with an empty value.
  static http::ServerRequest Req(std::string accept, std::string target = "/", std::string ua = "") {
    http::Request msg;
    msg.method(http::bh::verb::get);
    msg.target(target);
    if (!accept.empty()) msg.set(http::bh::field::accept, accept);
    if (!ua.empty()) msg.set(http::bh::field::user_agent, ua);
    return *http::MakeServerRequest(std::move(msg));
  }

  // Must stay declared before factory_, whose initializer takes its address: members are destroyed
  // in reverse order, so the scheme outlives the factory that points to it.
  machinery::runtime::Scheme scheme_;
  ser::CodecFactory factory_{&scheme_};
};

// Allows the Table form of the meta group and the stream "watch".
class TableRestrictions : public EndpointRestrictions {
 public:
  // Kind, group and version must all match, so a clause naming another kind is refused.
  bool AllowsConversion(const GroupVersionKind& gvk) const override {
    return gvk.Kind == "Table" && gvk.Group == "meta.cvz.internal" && gvk.Version == "v1alpha1";
  }
  bool AllowsServerVersion(std::string_view) const override { return false; }
  bool AllowsStreamSchema(std::string_view s) const override { return s == "watch"; }
};

// Order and separators matter here, because the refusal messages are compared with this text
// verbatim.
constexpr char kAll[] = "application/json, application/yaml, application/vnd.corvane.protobuf";

TEST_F(NegotiateTest, OutputMediaTypeByAccept) {
  struct Case {
    std::string accept;
    std::string want;  // media type, or "" for a 406
  };
  const std::vector<Case> cases = {
      {"", "application/json"},
      {"*/*", "application/json"},
      {"*", "application/json"},
      {"application/*", "application/json"},
      {"application/yaml;q=0.5, application/json;q=0.9", "application/json"},
      {"*/*;q=0.8, application/yaml", "application/yaml"},
      {"application/*, application/vnd.corvane.protobuf", "application/vnd.corvane.protobuf"},
      {"text/html, application/yaml;q=0.1", "application/yaml"},
      {"application/json;q=abc, application/yaml;q=0.1", "application/yaml"},
      {"text/html", ""},
      {"application/yaml;stream=watch, application/json", ""},
      {"application/json;as=Table;v=v1alpha1;g=meta.cvz.internal", ""},
      {"application/json;stream=other", ""},
      {"application/json;sv=v1", ""},
      {"application/json;stream=watch", "application/json"},
      {"application/json;foo=bar", "application/json"},
      {"bad, application/yaml", "application/yaml"},
      {"APPLICATION/JSON", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    Negotiated n = NegotiateOutputSerializer(Req(c.accept), factory_);
    if (c.want.empty()) {
      // A failed ASSERT leaves the whole test, not just this case, which keeps the dereferences of
      // e below from running on null.
      ASSERT_TRUE(n.err);
      auto* e = n.err.As<NotAcceptableError>();
      ASSERT_NE(e, nullptr);
      metav1::Status st = e->Status();
      EXPECT_EQ(st.Code, 406);
      EXPECT_EQ(st.Status_, "Failure");
      EXPECT_EQ(st.Reason, "NotAcceptable");
      EXPECT_EQ(st.Message, std::string("only the following media types are accepted: ") + kAll);
      EXPECT_FALSE(n.info.Serializer);
    } else {
      ASSERT_FALSE(n.err) << n.err.Text();
      EXPECT_EQ(n.info.MediaType, c.want);
      ASSERT_TRUE(n.info.Serializer);
    }
  }
}

TEST_F(NegotiateTest, ConversionOnlyWhereTheEndpointAllowsIt) {
  TableRestrictions r;
  // The parameters come as kind, version, group; they are told apart by key, so their order in the
  // header does not matter.
  Negotiated n = NegotiateOutputMediaType(Req("application/json;as=Table;v=v1alpha1;g=meta.cvz.internal;x=1"),
                                          factory_, r);
  ASSERT_FALSE(n.err) << n.err.Text();
  ASSERT_TRUE(n.options.Convert);
  EXPECT_EQ(*n.options.Convert, (GroupVersionKind{"meta.cvz.internal", "v1alpha1", "Table"}));
  // An unknown parameter does not refuse the clause; its name is recorded and its value "1" is
  // dropped.
  EXPECT_EQ(n.options.Unrecognized, std::vector<std::string>{"x"});
  ASSERT_TRUE(n.options.Accepted);
  EXPECT_EQ(n.options.Accepted->Type, "application");
  EXPECT_EQ(n.options.Accepted->SubType, "json");
  // A kind the endpoint cannot produce is refused like an unmet Accept header.
  EXPECT_TRUE(NegotiateOutputMediaType(Req("application/json;as=Other"), factory_, r).err);
}

TEST_F(NegotiateTest, PrettyByParameterQueryAndUserAgent) {
  auto infos = factory_.SupportedMediaTypes();
  // These are references into infos, which therefore has to live as long as the loop below. Index
  // 0 is JSON and index 1 is YAML.
  const auto& pretty = infos[0].PrettySerializer;
  const auto& plain = infos[0].Serializer;
  struct Case {
    std::string accept, target, ua;
    bool pretty;
  };
  // The Accept parameter takes only "1", while the query also takes words such as "true" and "T".
  // A non-empty query value settles the matter even when it is nonsense, so curl gets plain output
  // there; an empty one falls through to the user agent. Agent names are case-sensitive:
  // "curl/8.0" gets pretty output, "Curl/8.0" does not.
  const std::vector<Case> cases = {
      {"application/json;pretty=1", "/", "", true},
      {"application/json;pretty=true", "/", "", false},
      {"", "/?pretty=true", "", true},
      {"", "/?pretty=T", "", true},
      {"", "/?pretty=false", "curl/8.0", false},
      {"", "/?pretty=nonsense", "curl/8.0", false},
      {"", "/?pretty=", "curl/8.0", true},
      {"", "/", "Wget/1.21", true},
      {"", "/", "Mozilla/5.0 (X11)", true},
      {"", "/", "Python-urllib/3.11", false},
      {"", "/", "Curl/8.0", false},
      {"application/yaml;pretty=1", "/", "", false},  // no pretty YAML: the plain one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept + " " + c.target + " " + c.ua);
    Negotiated n = NegotiateOutputSerializer(Req(c.accept, c.target, c.ua), factory_);
    ASSERT_FALSE(n.err);
    if (n.info.MediaType == "application/json") {
      EXPECT_EQ(n.info.Serializer, c.pretty ? pretty : plain);
    } else {
      EXPECT_EQ(n.info.Serializer, infos[1].Serializer);
    }
  }
}

TEST_F(NegotiateTest, StreamSerializerListsOnlyStreamMediaTypes) {
  // YAML has no stream serializer, so it is missing from the list in the message and asking for it
  // is refused.
  Negotiated n = NegotiateOutputStreamSerializer(Req("application/yaml"), factory_);
  ASSERT_TRUE(n.err);
  EXPECT_EQ(n.err.Text(),
            "only the following media types are accepted: application/json;stream=watch, "
            "application/vnd.corvane.protobuf;stream=watch");
  n = NegotiateOutputStreamSerializer(Req("application/vnd.corvane.protobuf;stream=watch"), factory_);
  ASSERT_FALSE(n.err);
  // The suffix ";stream=watch" serves only for matching and for messages; the chosen info carries
  // the bare media type.
  EXPECT_EQ(n.info.MediaType, "application/vnd.corvane.protobuf");
  ASSERT_TRUE(n.info.StreamSerializer);
  // Never the pretty form, even for curl.
  n = NegotiateOutputStreamSerializer(Req("", "/?pretty=1", "curl/8"), factory_);
  ASSERT_FALSE(n.err);
  EXPECT_EQ(n.info.Serializer, factory_.SupportedMediaTypes()[0].Serializer);
}

TEST_F(NegotiateTest, InputSerializerByContentType) {
  struct Case {
    std::string content_type, want;  // "" want: 415
  };
  // A trailing ";" with nothing after it is tolerated, but a parameter without a value, as in ";
  // x", makes the header malformed and ends in a 415 rather than falling back to the first type.
  const std::vector<Case> cases = {
      {"application/json; charset=utf-8", "application/json"},
      {"APPLICATION/JSON", "application/json"},
      {"", "application/json"},
      {"application/yaml", "application/yaml"},
      {"application/vnd.corvane.protobuf", "application/vnd.corvane.protobuf"},
      {"text/plain", ""},
      {"application/json;", "application/json"},
      {"application/json; x", ""},
      {"/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    Negotiated n = NegotiateInputSerializerForMediaType(c.content_type, factory_);
    if (c.want.empty()) {
      ASSERT_TRUE(n.err);
      auto* e = n.err.As<UnsupportedMediaTypeError>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Status().Code, 415);
      EXPECT_EQ(e->Status().Reason, "UnsupportedMediaType");
      EXPECT_EQ(e->Status().Message,
                std::string("the body of the request was in an unknown format - accepted media types include: ") +
                    kAll);
    } else {
      ASSERT_FALSE(n.err) << n.err.Text();
      EXPECT_EQ(n.info.MediaType, c.want);
    }
  }
}

TEST(AcceptTest, OrderAndParameters) {
  auto c = ParseAccept("*/*;q=0.8, text/*, a/b;q=0.8;x= y ;x=z, a/*;q=0.8, ,junk, */*");
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0].Type + "/" + c[0].SubType, "text/*");
  EXPECT_EQ(c[1].Type + "/" + c[1].SubType, "*/*");
  EXPECT_EQ(c[1].Q, 1);
  EXPECT_EQ(c[2].Type + "/" + c[2].SubType, "a/b");
  EXPECT_EQ(c[2].Params.at("x"), "z");
  EXPECT_EQ(c[3].Type + "/" + c[3].SubType, "a/*");
  EXPECT_EQ(c[4].Type + "/" + c[4].SubType, "*/*");
  EXPECT_EQ(c[4].Q, 0.8);
}

TEST(AcceptTest, AQualityIsADecimalNumberSignedOrNot) {
  struct Case {
    const char* q;
    // One sign at most is read, and a negative value is kept as it is. Anything left over after
    // the number, as in "0.5x", voids all of it instead of yielding 0.5.
    double want;
  } cases[] = {{"+0.5", 0.5}, {"+.5", 0.5}, {"-0.5", -0.5}, {".25", 0.25}, {"1", 1},
               {"+", 0},      {"+-0.5", 0}, {"++1", 0},    {"0.5x", 0}};
  for (const Case& c : cases) {
    auto parsed = ParseAccept(std::string("a/x;q=") + c.q);
    // A bad quality never removes the clause; it only lowers it.
    ASSERT_EQ(parsed.size(), 1u) << c.q;
    EXPECT_EQ(parsed[0].Q, c.want) << c.q;
  }
  // A signed quality takes its place among the others.
  auto order = ParseAccept("a/x;q=+0.3, a/y;q=0.5, a/z;q=0.1");
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0].SubType, "y");
  EXPECT_EQ(order[1].SubType, "x");
  EXPECT_EQ(order[2].SubType, "z");
}

TEST(AcceptTest, AQualityThatIsNoNumberCountsAsZero) {
  // A NaN compares false with everything and would leave a sort without a consistent order, and an
  // infinity taken at face value would put x first. Read as 0, each of them puts x behind even the
  // 0.1 clause.
  for (const char* q : {"nan", "NaN", "inf", "-inf", "infinity", "+inf", "+nan"}) {
    auto c = ParseAccept(std::string("a/x;q=") + q + ", a/y;q=0.5, a/z;q=0.1");
    ASSERT_EQ(c.size(), 3u) << q;
    EXPECT_EQ(c[0].SubType, "y") << q;
    EXPECT_EQ(c[1].SubType, "z") << q;
    EXPECT_EQ(c[2].SubType, "x") << q;
    EXPECT_EQ(c[2].Q, 0) << q;
  }
}

}  // namespace
}  // namespace unicorv::server::endpoints::handlers::negotiation
