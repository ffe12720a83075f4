/*
 * Checks the shared kinds in a scheme, the watch event conversions in both directions, the JSON
 * and protobuf forms of an event, the parsing of ports, times and label maps, and the
 * query-parameter codec. Several tests fill the output with a marker value before the call, to
 * show whether a conversion appends to it, replaces it or leaves it alone. Refusal messages for
 * ports and selectors are compared in full, so rewording one in the code means changing it here.
 * Registration tests use a scheme of their own, while the codec test uses the one shared by the
 * process.
 */
#include "machinery/apis/meta/v1/register.h"

#include <gtest/gtest.h>

#include "machinery/reflect/json.h"
#include "machinery/reflect/proto.h"

namespace unicorv::machinery::apis::meta::v1 {
namespace {

TEST(AddToGroupVersion, RegistersSharedKindsOncePerGroup) {
  runtime::Scheme scheme;
  AddToGroupVersion(&scheme, runtime::GroupVersion("apps", "v1beta1"));
  AddToGroupVersion(&scheme, runtime::GroupVersion("batch", "v1"));  // shared kinds again: harmless
  EXPECT_TRUE(scheme.Recognizes({"apps", "v1beta1", "WatchEvent"}));
  // The internal version is registered per group, so it is found under "apps" and not under an
  // empty group.
  EXPECT_TRUE(scheme.Recognizes({"apps", "__internal", "WatchEvent"}));
  EXPECT_TRUE(scheme.Recognizes({"apps", "v1beta1", "ListOptions"}));
  EXPECT_TRUE(scheme.Recognizes({"", "v1", "Status"}));
  // The pair says first whether the type is unversioned and then whether it is registered at all;
  // Status must be both.
  auto [unversioned, registered] = scheme.IsUnversioned(runtime::Object::From(Status{}));
  EXPECT_TRUE(unversioned && registered);
  // InternalEvent shares the kind name, so this checks that the external version yields the wire
  // type.
  EXPECT_EQ(scheme.KnownTypes(runtime::GroupVersion("apps", "v1beta1")).at("WatchEvent"),
            reflect::TypeOf<WatchEvent>());
}

TEST(WatchEventConversion, RawBytesKeepTheirContentType) {
  WatchEvent we;
  we.Type = "ADDED";
  we.Object.Raw = reflect::Bytes("{\"kind\":\"Pod\"}");
  watch::Event ev;
  ASSERT_TRUE(Convert_versioned_Event_to_watch_Event(we, &ev).ok());
  // Stops the test before the pointer is dereferenced below.
  ASSERT_NE(ev.object->As<runtime::Unknown>(), nullptr);
  EXPECT_EQ(ev.object->As<runtime::Unknown>()->ContentType, "application/json");
  WatchEvent back;
  ASSERT_TRUE(Convert_watch_Event_to_versioned_Event(ev, &back).ok());
  // Bytes and type survive the round trip; the content type does not, as WatchEvent has no field
  // for it.
  EXPECT_EQ(back.Object.Raw, we.Object.Raw);
  EXPECT_EQ(back.Type, "ADDED");

  watch::Event pb;
  // The bytes are still JSON text: the conversion does not inspect them and labels them as it is
  // told.
  ASSERT_TRUE(Convert_versioned_Event_to_watch_Event(we, &pb, "application/vnd.corvane.protobuf").ok());
  EXPECT_EQ(pb.object->As<runtime::Unknown>()->ContentType, "application/vnd.corvane.protobuf");

  // A decoded object is handed over; no object leaves the raw form unchanged.
  WatchEvent decoded;
  decoded.Object.Object = runtime::Object::From(Status{});
  watch::Event d;
  ASSERT_TRUE(Convert_versioned_Event_to_watch_Event(decoded, &d).ok());
  // Finding a Status shows that the object was passed on decoded and not wrapped in an Unknown.
  EXPECT_NE(d.object->As<Status>(), nullptr);
  WatchEvent keep;
  keep.Object.Raw = reflect::Bytes("x");
  // The null object makes the conversion return early, so the "x" placed in keep beforehand must
  // still be there.
  ASSERT_TRUE(Convert_watch_Event_to_versioned_Event(watch::Event{"DELETED", nullptr}, &keep).ok());
  EXPECT_EQ(keep.Object.Raw.data, "x");
}

TEST(WatchEventWire, JSONAndProtobufForms) {
  WatchEvent we;
  we.Type = "ADDED";
  Status s;
  s.TypeMeta = {"Status", "v1"};
  s.Status_ = kStatusFailure;
  we.Object.Object = runtime::Object::From(s);
  auto j = reflect::ToJson(we);
  ASSERT_TRUE(j.ok()) << j.status().ToString();
  // The object appears inline under "object", with its own kind and apiVersion.
  EXPECT_EQ(*j, "{\"type\":\"ADDED\",\"object\":{\"kind\":\"Status\",\"apiVersion\":\"v1\",\"metadata\":{},"
                "\"status\":\"Failure\"}}");
  WatchEvent raw;
  raw.Type = "DELETED";
  // The explicit length of 2 keeps the zero byte, which would otherwise end the string.
  raw.Object.Raw = reflect::Bytes(std::string("\x0a\x00", 2));
  // The type takes 2+7 bytes. Field 2 then holds 4 bytes, an inner message whose field 1 is the 2
  // raw bytes: 9+2+4 = 15. The literal is split before "DELETED" because D and E are hex digits
  // and would join the escape.
  EXPECT_EQ(reflect::ToProto(raw), std::string("\x0a\x07" "DELETED" "\x12\x04\x0a\x02\x0a\x00", 15));
  WatchEvent back;
  ASSERT_TRUE(reflect::FromJson("{\"type\":\"MODIFIED\",\"object\":{\"a\":1}}", &back).ok());
  // Reading JSON does not decode the object; its text is kept as raw bytes.
  EXPECT_EQ(back.Object.Raw.data, "{\"a\":1}");
}

TEST(CommonConversions, PortsTimesAndLabelMaps) {
  std::vector<int32_t> ports;
  ASSERT_TRUE(Convert_Slice_string_To_Slice_int32({"80,8080", "443"}, &ports).ok());
  EXPECT_EQ(ports, (std::vector<int32_t>{80, 8080, 443}));
  // 70000 is beyond the range. The others are bad syntax: an empty piece, a sign, a trailing space
  // and a letter.
  for (const char* bad : {"70000", "", "-1", "1 ", "8x"}) {
    // The entry already present shows that a refused piece adds nothing and that earlier contents
    // are kept.
    std::vector<int32_t> out{1};
    EXPECT_FALSE(Convert_Slice_string_To_Slice_int32({bad}, &out).ok()) << bad;
    EXPECT_EQ(out.size(), 1u);
  }
  // The number's value decides, not its length: leading zeros are taken,
  // and a long run of digits is out of range, not bad syntax.
  ports.clear();
  // Also checks that the upper bound, 65535, is itself accepted.
  ASSERT_TRUE(Convert_Slice_string_To_Slice_int32({"000080,0065535"}, &ports).ok());
  EXPECT_EQ(ports, (std::vector<int32_t>{80, 65535}));
  // With twenty nines the value stops growing at 99999, already out of range, so no overflow can
  // bring it back below the limit. In "123456x" the letter comes after the limit is passed and
  // still decides the message.
  const std::pair<const char*, const char*> refused[] = {
      {"0000070000", "cannot convert to []int32: parsing \"0000070000\": value out of range"},
      {"99999999999999999999", "cannot convert to []int32: parsing \"99999999999999999999\": value out of range"},
      {"123456x", "cannot convert to []int32: parsing \"123456x\": invalid syntax"},
      // The piece is quoted with escapes: a quote or a line feed from the query stays inside.
      {"8\"0\n", "cannot convert to []int32: parsing \"8\\\"0\\n\": invalid syntax"},
  };
  for (const auto& [in, want] : refused) {
    std::vector<int32_t> out;
    EXPECT_EQ(Convert_Slice_string_To_Slice_int32({in}, &out).message(), want) << in;
  }
  // Starts from a time that is not zero, so IsZero below proves that the empty list reset it.
  Time t = Time::Unix(5, 0);
  ASSERT_TRUE(Convert_Slice_string_To_Time({}, &t).ok());
  EXPECT_TRUE(t.IsZero());

  LabelSelector sel;
  // The entry with the empty key is dropped and the other one is kept.
  Convert_map_to_unversioned_LabelSelector(std::map<std::string, std::string>{{"a", "1"}, {"", "x"}}, &sel);
  EXPECT_EQ(sel.MatchLabels, (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_TRUE(sel.MatchExpressions.empty());
}

TEST(LabelSelectorToMap, RefusedExpressionsKeepWhatWasBuilt) {
  // The old map form holds equalities only; what was converted before the
  // refused expression is still written out.
  struct Case {
    LabelSelectorRequirement expr;
    const char* want;
  };
  // "In" converts only with exactly one value, so two values and none are refused alike. Known
  // operators without an equality form get one wording, and an unknown operator such as "Gt" gets
  // another.
  const Case cases[] = {
      {{"b", "In", {"x", "y"}}, "operator \"In\" without a single value cannot be converted into the old label selector format"},
      {{"b", "In", {}}, "operator \"In\" without a single value cannot be converted into the old label selector format"},
      {{"b", "NotIn", {"x"}}, "operator \"NotIn\" cannot be converted into the old label selector format"},
      {{"b", "Exists", {}}, "operator \"Exists\" cannot be converted into the old label selector format"},
      {{"b", "DoesNotExist", {}}, "operator \"DoesNotExist\" cannot be converted into the old label selector format"},
      {{"b", "Gt", {"1"}}, "\"Gt\" is not a valid selector operator"},
  };
  for (const Case& c : cases) {
    LabelSelector in;
    in.MatchLabels = {{"a", "1"}};
    // The refused expression stands between two good ones: c=3 is converted before it, and d=4
    // must be missing because conversion stops there.
    in.MatchExpressions = {{"c", "In", {"3"}}, c.expr, {"d", "In", {"4"}}};
    // The stale entry must be gone afterwards, as the map is replaced even when the conversion
    // fails.
    std::map<std::string, std::string> out{{"stale", "x"}};
    EXPECT_EQ(Convert_unversioned_LabelSelector_to_map(in, &out).message(), c.want) << c.expr.Operator;
    EXPECT_EQ(out, (std::map<std::string, std::string>{{"a", "1"}, {"c", "3"}})) << c.expr.Operator;
  }
  LabelSelector ok;
  // An "In" with a single value means the same as an equality, here c=3.
  ok.MatchExpressions = {{"c", "In", {"3"}}};
  std::map<std::string, std::string> out;
  ASSERT_TRUE(Convert_unversioned_LabelSelector_to_map(ok, &out).ok());
  EXPECT_EQ(out, (std::map<std::string, std::string>{{"c", "3"}}));
}

TEST(ParameterCodec, ListOptionsToAndFromQueryValues) {
  ListOptions lo;
  lo.LabelSelector = "a=b";
  lo.Watch = true;
  lo.TimeoutSeconds = 30;
  // Encoding gives a map from parameter name to a list of strings, so the bool comes out as
  // "true".
  auto q = ParameterCodec().EncodeParameters(runtime::MakeObject(lo), SchemeGroupVersion());
  ASSERT_TRUE(q.ok()) << q.status().ToString();
  EXPECT_EQ(q->at("labelSelector"), std::vector<std::string>{"a=b"});
  EXPECT_EQ(q->at("watch"), std::vector<std::string>{"true"});
  // The decode target already holds an empty ListOptions, so the values checked below can come
  // only from the query.
  runtime::Object back = runtime::Object::From(ListOptions{});
  ASSERT_TRUE(ParameterCodec().DecodeParameters(*q, SchemeGroupVersion(), &back).ok());
  EXPECT_EQ(back.As<ListOptions>()->LabelSelector, "a=b");
  EXPECT_EQ(back.As<ListOptions>()->TimeoutSeconds, 30);
}

}  // namespace
}  // namespace unicorv::machinery::apis::meta::v1
