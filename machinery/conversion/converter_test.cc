#include "machinery/conversion/converter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace unicorv::machinery::conversion {
namespace {

using ::testing::HasSubstr;

struct ItemA {
  std::string Name;
  int64_t Size = 0;
  bool operator==(const ItemA&) const = default;
};
struct ItemB {
  std::string Name;
  int32_t Size = 0;
  bool operator==(const ItemB&) const = default;
};
struct ListA {
  std::vector<ItemA> Items;
  std::map<std::string, ItemA> ByName;
  std::optional<int64_t> Limit;
  int64_t Letter = 0;
  bool operator==(const ListA&) const = default;
};
struct ListB {
  std::vector<ItemB> Items;
  std::map<std::string, ItemB> ByName;
  std::optional<int32_t> Limit;
  std::string Letter;
  std::string Extra;
  bool operator==(const ListB&) const = default;
};
struct Options {
  bool Watch = false;
  int64_t TimeoutSeconds = 0;
  std::string LabelSelector;
  bool operator==(const Options&) const = default;
};
// Carries ItemA's members inline, as an object carries its type record.
struct Wrapped {
  ItemA Inner;
  bool operator==(const Wrapped&) const = default;
};
UNICORV_DECLARE_RECORD(ItemA);
UNICORV_DECLARE_RECORD(Wrapped);
UNICORV_DECLARE_RECORD(ItemB);
UNICORV_DECLARE_RECORD(ListA);
UNICORV_DECLARE_RECORD(ListB);
UNICORV_DECLARE_RECORD(Options);
UNICORV_RECORD(ItemA, UNICORV_FIELD(Name, "name"), UNICORV_FIELD(Size, "size"))
UNICORV_RECORD(ItemB, UNICORV_FIELD(Name, "name"), UNICORV_FIELD(Size, "size"))
UNICORV_RECORD(ListA, UNICORV_FIELD(Items, "items"), UNICORV_FIELD(ByName, "byName"), UNICORV_FIELD(Limit, "limit"),
               UNICORV_FIELD(Letter, "letter"))
UNICORV_RECORD(ListB, UNICORV_FIELD(Items, "items"), UNICORV_FIELD(ByName, "byName"), UNICORV_FIELD(Limit, "limit"),
               UNICORV_FIELD(Letter, "letter"), UNICORV_FIELD(Extra, "extra"))
UNICORV_RECORD(Wrapped, UNICORV_INLINE(Inner))
UNICORV_RECORD(Options, UNICORV_FIELD(Watch, "watch,omitempty"), UNICORV_FIELD(TimeoutSeconds, "timeoutSeconds"),
               UNICORV_FIELD(LabelSelector, "labelSelector"))

ListA SampleA() {
  ListA a;
  a.Items = {{"x", 1}, {"y", 1LL << 33 | 7}};
  a.ByName = {{"x", {"x", 1}}};
  a.Limit = 5;
  a.Letter = 65;
  return a;
}

TEST(Converter, ByNameWithTruncationAndCodePoints) {
  Converter c;
  ListB b;
  b.Extra = "kept";
  ASSERT_TRUE(c.Convert(SampleA(), &b, kAllowTypeNameMismatch | kSkipMissingFields).ok());
  EXPECT_EQ(b.Items.size(), 2u);
  EXPECT_EQ(b.Items[1].Size, 7);  // cut to 32 bits
  EXPECT_EQ(b.ByName.at("x").Name, "x");
  EXPECT_EQ(*b.Limit, 5);
  EXPECT_EQ(b.Letter, "A");
  EXPECT_EQ(b.Extra, "kept");
}

// Floats into integers truncate towards zero and saturate at the
// destination's limits; NaN gives zero. The sanitizer would report a cast
// of any of these edges made unguarded.
TEST(Converter, FloatsIntoIntegersStayInRange) {
  Converter c;
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  auto to = [&]<typename I>(double f, I want) {
    I got = 7;
    ASSERT_TRUE(c.Convert(f, &got, kAllowTypeNameMismatch).ok());
    EXPECT_EQ(got, want) << f << " into " << sizeof(I) << "-byte integer";
  };
  to(2.9, int64_t{2});
  to(-2.9, int64_t{-2});
  to(kNaN, int64_t{0});
  to(kInf, std::numeric_limits<int64_t>::max());
  to(-kInf, std::numeric_limits<int64_t>::min());
  to(9.3e18, std::numeric_limits<int64_t>::max());  // just past 2^63
  to(-9.3e18, std::numeric_limits<int64_t>::min());
  to(std::nextafter(9.223372036854775808e18, 0.0), int64_t{9223372036854774784});
  to(300.5, int8_t{127});
  to(-300.5, int8_t{-128});
  to(-128.9, int8_t{-128});
  to(2147483647.5, int32_t{2147483647});
  to(-1.5, uint64_t{0});
  to(-0.5, uint8_t{0});
  to(255.9, uint8_t{255});
  to(1e20, std::numeric_limits<uint64_t>::max());
  to(kNaN, uint32_t{0});
  float f32 = 0;
  ASSERT_TRUE(c.Convert(float{-3.75}, &f32, 0).ok());
  EXPECT_EQ(f32, -3.75f);
  int16_t i16 = 0;
  ASSERT_TRUE(c.Convert(float{-40000.5}, &i16, kAllowTypeNameMismatch).ok());
  EXPECT_EQ(i16, -32768);
  // A double beyond float's range becomes infinity of its sign.
  ASSERT_TRUE(c.Convert(1e300, &f32, kAllowTypeNameMismatch).ok());
  EXPECT_EQ(f32, std::numeric_limits<float>::infinity());
  ASSERT_TRUE(c.Convert(-1e300, &f32, kAllowTypeNameMismatch).ok());
  EXPECT_EQ(f32, -std::numeric_limits<float>::infinity());
  // Integers keep the wrap of a narrowing integer conversion.
  ASSERT_TRUE(c.Convert(int64_t{0x1'0000'0005}, &i16, kAllowTypeNameMismatch).ok());
  EXPECT_EQ(i16, 5);
}

TEST(Converter, ErrorsNameThePath) {
  Converter c;
  ListB b;
  EXPECT_EQ(c.Convert(SampleA(), &b).message(),
            "converting  to : type names don't match (ListA, ListB), and no conversion 'func (ListA, ListB) error' registered.");
  // Same names via a name function, but the item sizes differ in type.
  // Records named alike once their last letter is dropped; lists unnamed.
  Converter named([](const TypeInfo* t) {
    if (t->kind == reflect::Kind::kRecord) return t->name.substr(0, t->name.size() - 1);
    return t->kind == reflect::Kind::kList || t->kind == reflect::Kind::kMap ? std::string() : t->name;
  });
  base::Status st = named.Convert(SampleA(), &b, kSkipMissingFields);
  EXPECT_EQ(st.message(),
            "converting (ListA).[0].Size to (ListB).[0].Size: type names don't match (int64, int32), and no "
            "conversion 'func (int64, int32) error' registered.");
  // A missing field is an error unless skipped; from the source side it names the destination.
  EXPECT_THAT(c.Convert(SampleA(), &b, kAllowTypeNameMismatch).message(), HasSubstr("Extra not present in src"));
  ListA a;
  EXPECT_EQ(c.Convert(b, &a, kAllowTypeNameMismatch | kFromSourceFields).message(),
            "converting (ListB).string to (ListA).int64: couldn't copy 'string' into 'int64'; didn't understand types");
  c.RegisterConversionFunc<std::string, int64_t>([](const std::string&, int64_t&, Scope&) { return base::OkStatus(); });
  EXPECT_THAT(c.Convert(b, &a, kAllowTypeNameMismatch | kFromSourceFields).message(), HasSubstr("Extra not present in dest"));
}

TEST(Converter, RegisteredIgnoredAndFieldCopies) {
  Converter c;
  int calls = 0;
  c.RegisterConversionFunc<ItemA, ItemB>([&](const ItemA& in, ItemB& out, Scope& s) {
    ++calls;
    out.Name = "custom-" + in.Name;
    out.Size = static_cast<int32_t>(in.Size * 2);
    return base::OkStatus();
  });
  ListB b;
  ASSERT_TRUE(c.Convert(SampleA(), &b, kAllowTypeNameMismatch | kSkipMissingFields).ok());
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(b.Items[0].Name, "custom-x");

  // A generated function is used only without a hand-registered one.
  Converter g;
  g.RegisterGeneratedConversionFunc<ItemA, ItemB>([](const ItemA&, ItemB& out, Scope&) {
    out.Name = "generated";
    return base::OkStatus();
  });
  EXPECT_FALSE(g.HasConversionFunc(reflect::TypeOf<ItemA>(), reflect::TypeOf<ItemB>()));
  ASSERT_TRUE(g.Convert(SampleA(), &b, kAllowTypeNameMismatch | kSkipMissingFields).ok());
  EXPECT_EQ(b.Items[0].Name, "generated");
  auto with = g.WithConversions([] {
    ConversionFuncs f;
    f.Add(reflect::TypeOf<ItemA>(), reflect::TypeOf<ItemB>(), [](const void*, void* d, Scope&) {
      static_cast<ItemB*>(d)->Name = "extra";
      return base::OkStatus();
    });
    return f;
  }());
  ASSERT_TRUE(with->Convert(SampleA(), &b, kAllowTypeNameMismatch | kSkipMissingFields).ok());
  EXPECT_EQ(b.Items[0].Name, "extra");

  // An ignored pair leaves the destination as it was.
  Converter ig;
  ig.RegisterIgnoredConversion(reflect::TypeOf<std::map<std::string, ItemA>>(), reflect::TypeOf<std::map<std::string, ItemB>>());
  ListB kept;
  kept.ByName["old"] = {};
  ASSERT_TRUE(ig.Convert(SampleA(), &kept, kAllowTypeNameMismatch | kSkipMissingFields).ok());
  EXPECT_TRUE(kept.ByName.count("old"));

  // A field copy rule fills Extra from Letter's source and skips by-name.
  Converter fc;
  ListA a = SampleA();
  fc.SetStructFieldCopy(reflect::TypeOf<int64_t>(), "Letter", reflect::TypeOf<std::string>(), "Extra");
  ListB r;
  ASSERT_TRUE(fc.Convert(a, &r, kAllowTypeNameMismatch | kSkipMissingFields).ok());
  EXPECT_EQ(r.Extra, "A");
  // Walked from the source's members, the rule fills Extra and the member
  // it redirects is not also converted by its own name.
  ListB from_source;
  ASSERT_TRUE(fc.Convert(a, &from_source, kAllowTypeNameMismatch | kFromSourceFields).ok());
  EXPECT_EQ(from_source.Extra, "A");
  EXPECT_EQ(from_source.Letter, "");
  EXPECT_EQ(from_source.Items.size(), 2u);
}

TEST(Converter, QueryValuesIntoRecord) {
  using Query = std::map<std::string, std::vector<std::string>>;
  Converter c;
  c.RegisterConversionFunc<std::vector<std::string>, bool>([](const std::vector<std::string>& in, bool& out, Scope&) {
    out = !in.empty() && in[0] != "false" && in[0] != "0";
    return base::OkStatus();
  });
  c.RegisterConversionFunc<std::vector<std::string>, int64_t>(
      [](const std::vector<std::string>& in, int64_t& out, Scope&) {
        out = in.empty() ? 0 : std::stoll(in[0]);
        return base::OkStatus();
      });
  c.RegisterConversionFunc<std::vector<std::string>, std::string>(
      [](const std::vector<std::string>& in, std::string& out, Scope&) {
        out = in.empty() ? "" : in[0];
        return base::OkStatus();
      });
  // Destination fields looked up by JSON name: (json name, member name).
  c.RegisterInputDefaults(reflect::TypeOf<Query>(),
                          [](std::string_view key, std::string_view, std::string_view dtag) {
                            std::string json(dtag.substr(0, dtag.find(',')));
                            return std::make_pair(json.empty() ? std::string(key) : json, std::string(key));
                          },
                          kSkipMissingFields | kAllowTypeNameMismatch);
  Query q = {{"watch", {"1"}}, {"timeoutSeconds", {"30", "99"}}, {"other", {"x"}}};
  Options o;
  o.LabelSelector = "kept";
  auto [flags, meta] = c.DefaultMeta(reflect::TypeOf<Query>());
  ASSERT_TRUE(c.Convert(q, &o, flags, &meta).ok());
  EXPECT_TRUE(o.Watch);
  EXPECT_EQ(o.TimeoutSeconds, 30);
  EXPECT_EQ(o.LabelSelector, "kept");
}

TEST(Converter, DispatchEdges) {
  // A generic function that handles the pair ends the conversion before the
  // destination is looked at, even when there is none.
  Converter gen;
  int generic = 0;
  gen.AddGenericConversionFunc([&](const TypeInfo*, const void*, const TypeInfo*, void*, Scope&, base::Status*) {
    ++generic;
    return true;
  });
  EXPECT_TRUE(gen.Convert(reflect::TypeOf<ListA>(), nullptr, reflect::TypeOf<ListB>(), nullptr, 0, nullptr).ok());
  EXPECT_EQ(generic, 1);
  Converter c;
  EXPECT_EQ(c.Convert(reflect::TypeOf<ListA>(), nullptr, reflect::TypeOf<ListB>(), nullptr, 0, nullptr).message(),
            "expected pointer, but got nil");

  // A failing map value names its quoted key; a failing list element its index.
  ListA a = SampleA();
  ListB b;
  Converter named([](const TypeInfo* t) {
    if (t->kind == reflect::Kind::kRecord) return std::string("R");
    return t->kind == reflect::Kind::kList || t->kind == reflect::Kind::kMap ? std::string() : t->name;
  });
  a.Items.clear();
  EXPECT_EQ(named.Convert(a, &b, kSkipMissingFields).message(),
            "converting (ListA).[\"x\"].Size to (ListB).[\"x\"].Size: type names don't match (int64, int32), and no "
            "conversion 'func (int64, int32) error' registered.");

  // Text converts to bytes by value; bytes never reach a text.
  reflect::Bytes bytes;
  ASSERT_TRUE(c.Convert(std::string("ab"), &bytes, kAllowTypeNameMismatch).ok());
  EXPECT_EQ(bytes, reflect::Bytes("ab"));
  std::string text;
  EXPECT_THAT(c.Convert(bytes, &text, kAllowTypeNameMismatch).message(),
              HasSubstr("didn't understand types"));
  // Text converts to code points; a malformed byte reads as U+FFFD.
  std::vector<int32_t> cps;
  ASSERT_TRUE(c.Convert(std::string("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff\xc3"), &cps, kAllowTypeNameMismatch).ok());
  EXPECT_EQ(cps, (std::vector<int32_t>{'a', 0xE9, 0x20AC, 0x1F600, 0xFFFD, 0xFFFD}));
  ASSERT_TRUE(c.Convert(std::string("\xed\xa0\x80\xc0\xaf"), &cps, kAllowTypeNameMismatch).ok());
  EXPECT_EQ(cps, (std::vector<int32_t>(5, 0xFFFD))) << "surrogates and overlong forms";

  // DefaultConvert walks the outermost pair itself; nested pairs still use
  // the registered function, which sees the members' tags.
  Converter reg;
  std::vector<std::string> tags;
  reg.RegisterConversionFunc<ItemA, ItemB>([&](const ItemA& in, ItemB& out, Scope& s) {
    tags.push_back(std::string(s.SrcTag()) + "|" + std::string(s.DestTag()));
    out.Name = "nested-" + in.Name;
    return base::OkStatus();
  });
  reg.RegisterConversionFunc<ListA, ListB>([](const ListA&, ListB& out, Scope&) {
    out.Extra = "outer";
    return base::OkStatus();
  });
  ListB d;
  ASSERT_TRUE(reg.DefaultConvert(reflect::TypeOf<ListA>(), &a, reflect::TypeOf<ListB>(), &d,
                                 kAllowTypeNameMismatch | kSkipMissingFields, nullptr)
                  .ok());
  EXPECT_EQ(d.Extra, "");
  EXPECT_EQ(d.ByName.at("x").Name, "nested-x");
  EXPECT_EQ(tags, (std::vector<std::string>{"|"}));  // a map entry has no tag

  // WithConversions leaves the converter it was made from as it was.
  ConversionFuncs extra;
  extra.Add(reflect::TypeOf<ListA>(), reflect::TypeOf<ListB>(), [](const void*, void* out, Scope&) {
    static_cast<ListB*>(out)->Extra = "extra";
    return base::OkStatus();
  });
  auto with = reg.WithConversions(extra);
  ListB e1, e2;
  ASSERT_TRUE(with->Convert(a, &e1).ok());
  ASSERT_TRUE(reg.Convert(a, &e2).ok());
  EXPECT_EQ(e1.Extra, "extra");
  EXPECT_EQ(e2.Extra, "outer");

  // Members carried inline on one side are found by name from the other,
  // with the tags of the promoted members.
  ItemA flat;
  ASSERT_TRUE(c.Convert(Wrapped{{"n", 3}}, &flat, kAllowTypeNameMismatch).ok());
  EXPECT_EQ(flat, (ItemA{"n", 3}));
  Converter tagged;
  std::vector<std::string> seen;
  tagged.RegisterConversionFunc<std::string, std::string>([&](const std::string& in, std::string& out, Scope& s) {
    seen.push_back(std::string(s.SrcTag()) + "|" + std::string(s.DestTag()));
    out = in;
    return base::OkStatus();
  });
  ASSERT_TRUE(tagged.Convert(Wrapped{{"n", 3}}, &flat, kAllowTypeNameMismatch).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"name|name"}));
}

// Every dispatch step is traced when a debug logger is set.
TEST(Converter, DebugTracesEachDispatchStep) {
  Converter c;
  std::vector<std::string> lines;
  c.SetDebug([&](const std::string& line) { lines.push_back(line); });
  c.RegisterIgnoredConversion(reflect::TypeOf<std::map<std::string, ItemA>>(),
                              reflect::TypeOf<std::map<std::string, ItemB>>());
  c.RegisterConversionFunc<std::string, std::string>([](const std::string& in, std::string& out, Scope&) {
    out = in;
    return base::OkStatus();
  });
  c.RegisterGeneratedConversionFunc<ItemA, ItemB>([](const ItemA&, ItemB&, Scope&) { return base::OkStatus(); });
  ListB b;
  ASSERT_TRUE(c.Convert(SampleA(), &b, kAllowTypeNameMismatch | kSkipMissingFields).ok());
  for (const char* want : {"Trying to convert 'ListA' to 'ListB'", "Calling generated conversion of 'ItemA' to 'ItemB'",
                           "Ignoring conversion of 'map[string]ItemA' to 'map[string]ItemB'"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }
  lines.clear();
  std::string out;
  ASSERT_TRUE(c.Convert(std::string("x"), &out).ok());
  EXPECT_EQ(lines, (std::vector<std::string>{"Calling custom conversion of 'string' to 'string'"}));
}

TEST(Converter, NullsAndEmpties) {
  Converter c;
  ListA a;  // no limit
  ListB b;
  b.Limit = 3;
  ASSERT_TRUE(c.Convert(a, &b, kAllowTypeNameMismatch | kSkipMissingFields).ok());
  EXPECT_FALSE(b.Limit.has_value());
  EXPECT_TRUE(b.Items.empty());
  reflect::Bytes src("ab"), dst;
  ASSERT_TRUE(c.Convert(src, &dst).ok());
  EXPECT_EQ(dst, src);
  ASSERT_TRUE(c.Convert(reflect::Bytes(), &dst).ok());
  EXPECT_TRUE(dst.is_null);
  // Empty but present stays present: it encodes as "" where null encodes as null.
  ASSERT_TRUE(c.Convert(reflect::Bytes(""), &dst).ok());
  EXPECT_FALSE(dst.is_null);
  EXPECT_EQ(dst.data, "");
}

}  // namespace
}  // namespace unicorv::machinery::conversion
