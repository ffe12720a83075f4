/*
 * Checks how label selectors are parsed, printed and matched, how malformed ones are refused, and
 * how the plain set helpers behave. Parser checks are mostly tables of small cases run through P,
 * which turns text into a selector and reports the text that failed. Requirements are also built
 * directly, because NewRequirement can be given input that the parser would fold or could not
 * produce. The parse error table compares only the beginning of each message.
 */
#include "machinery/labels/labels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/log_capture.h"

namespace unicorv::machinery::labels {
namespace {

// A parse failure is recorded without ending the test, and Nothing() takes the place of the
// result. Since that matches no set, a text that fails to parse cannot pass for the empty
// selector, which matches everything.
Selector P(std::string_view text) {
  auto s = Parse(text);
  EXPECT_TRUE(s.ok()) << text << ": " << s.status().message();
  return s.ok() ? *s : Selector::Nothing();
}

// A comma in a value list separates values even when one side is blank: (a,) holds "a" and the
// empty string, and prints as (,a) once sorted. In (,) both values are empty and fold into one,
// hence (). Operator words also work as keys and values, as in "in in (notin)".
TEST(Parse, CanonicalText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"   \t", ""},
      {"b=1,a", "a,b=1"},
      {"a, b = 1", "a,b=1"},
      {"x in (b,a,b)", "x in (a,b)"},
      {"x in ()", "x in ()"},
      {"x in (,a)", "x in (,a)"},
      {"x in (a,)", "x in (,a)"},
      {"x in (,)", "x in ()"},
      {"x=", "x="},
      {"x==y", "x==y"},
      {"x!=y", "x!=y"},
      {"x>5", "x>5"},
      {"x<5", "x<5"},
      {"!x", "!x"},
      {"x notin (y)", "x notin (y)"},
      {"in in (notin)", "in in (notin)"},
      {"example.com/k=v", "example.com/k=v"},
  };
  for (const auto& c : cases) EXPECT_EQ(P(c.in).String(), c.out) << c.in;
  EXPECT_TRUE(P("").Empty());
  EXPECT_EQ(P("x in (b,a,b)").GetRequirements()->at(0).Values(), (std::vector<std::string>{"a", "b"}));
  // The sign > is stored as the operator text "gt", but the word gt is refused in selector text,
  // as the "a gt 5" case in the error table shows.
  EXPECT_EQ(P("x>5").GetRequirements()->at(0).GetOperator(), kGreaterThan);
  EXPECT_EQ(P("in in (notin)").GetRequirements()->at(0).Key(), "in");
}

// A missing label satisfies the negative relations (!=, notin, !) and fails the positive and
// numeric ones. Commas mean "and", so x=y,z fails on a set that has only x=y.
TEST(Parse, Matching) {
  Set none;
  // A label present with an empty value is not the same as an absent one: "x=" and "x in ()" match
  // this set but not the one above.
  Set x_empty{{"x", ""}};
  Set x_y{{"x", "y"}};
  // The value 10 shows that > compares numbers: as text "10" sorts before "5", yet x>5 must match
  // it. The value 5 checks that the bound itself is excluded.
  Set x6{{"x", "6"}}, x10{{"x", "10"}}, x5{{"x", "5"}}, xabc{{"x", "abc"}};
  struct Case {
    const char* sel;
    // Held by reference, so the sets above must be declared before the table and outlive it.
    const Set& set;
    bool want;
  } cases[] = {
      {"", none, true},
      {"x in ()", x_empty, true},
      {"x in ()", none, false},
      {"x in ()", x_y, false},
      {"x=", none, false},
      {"x=", x_empty, true},
      {"x!=y", none, true},
      {"x!=y", x_y, false},
      {"x notin (y)", none, true},
      {"x", x_y, true},
      {"x", none, false},
      {"!x", none, true},
      {"!x", x_y, false},
      {"x>5", x6, true},
      {"x>5", x10, true},
      {"x>5", x5, false},
      {"x>5", xabc, false},
      {"x>5", none, false},
      {"x<10", x6, true},
      {"x=y,!z", x_y, true},
      {"x=y,z", x_y, false},
  };
  for (const auto& c : cases) EXPECT_EQ(P(c.sel).Matches(c.set), c.want) << c.sel;
}

// A label that is no integer fails a numeric comparison, and the note at the
// highest verbosity names the value, the whole set and why it is no integer.
TEST(Parse, NumericComparisonOfANonIntegerLabelIsNoted) {
  struct Case {
    Set set;
    std::string line;
  } cases[] = {
      {{{"a", "1"}, {"x", "abc"}}, "ParseInt failed for value abc in label map[a:1 x:abc], parsing \"abc\": invalid syntax"},
      {{{"x", "99999999999999999999"}},
       "ParseInt failed for value 99999999999999999999 in label map[x:99999999999999999999], "
       "parsing \"99999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The note is written only at high verbosity, so the level has to be raised before Matches
    // runs. Both guards live for one round of the loop, which gives each case its own capture.
    base::testing::ScopedVerbosity v(10);
    base::testing::LogCapture log;
    // Matches reports no error for such a label; it just returns false, and the log line is the
    // only trace of the reason. Twenty nines are well-formed digits but exceed even an unsigned
    // 64-bit integer, which gives the "out of range" wording instead of "invalid syntax".
    EXPECT_FALSE(P("x>5").Matches(c.set));
    EXPECT_TRUE(log.Has(c.line));
  }
}

// The two x> cases fail for different reasons: an empty value is a valid label value but no
// integer, while -1 is an integer but no valid label value, as it starts with a dash.
TEST(Parse, Errors) {
  const std::string long_key(300, 'k');
  struct Case {
    // A std::string rather than a C string, so that the case with an embedded zero byte keeps its
    // full length of 3 instead of ending after "a".
    std::string in;
    std::string error;
  } cases[] = {
      {"x>", "unable to parse requirement: for 'Gt', 'Lt' operators, the value must be an integer"},
      {"x>-1", "unable to parse requirement: invalid label value: \"-1\": a valid label must be an empty string"},
      {"a,", "found '', expected: identifier after ','"},
      {"!a=b", "found '=', expected: ',' or 'end of string'"},
      {"a b", "unable to parse requirement: found 'b', expected: '=', '!=', '==', 'in', notin'"},
      {"a gt 5", "unable to parse requirement: found 'gt', expected: '=', '!=', '==', 'in', notin'"},
      {"a!b", "unable to parse requirement: found '!', expected: '=', '!=', '==', 'in', notin'"},
      {"!", "unable to parse requirement: found '', expected: identifier"},
      {"a=b c", "found 'c', expected: ',' or 'end of string'"},
      {"=a", "found '=', expected: !, identifier, or 'end of string'"},
      {"a in b", "unable to parse requirement: found 'b' expected: '('"},
      {"a in (b", "unable to parse requirement: found '', expected: ',' or ')'"},
      {"a in (=)", "unable to parse requirement: found '=', expected: ',', ')' or identifier"},
      {"a in (b,=)", "unable to parse requirement: found '=', expected: ',', or identifier"},
      {"a==(", "unable to parse requirement: found '(', expected: identifier"},
      {"A/b=c", "unable to parse requirement: invalid label key \"A/b\": prefix part a DNS-1123 subdomain"},
      {long_key, "unable to parse requirement: invalid label key \"" + long_key + "\": name part must be no more"},
      {"caf\xc3\xa9", "unable to parse requirement: invalid label key \"caf\xc3\xa9\": name part must consist"},
      {std::string("a\0b", 3), "unable to parse requirement: invalid label key \"a\\x00b\""},
      {"a=b\xff", "unable to parse requirement: invalid label value: \"b\\xff\""},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.in);
    ASSERT_FALSE(s.ok()) << c.in;
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test. The table can therefore stop partway through a long message.
    EXPECT_EQ(s.status().message().rfind(c.error, 0), 0u) << c.in << " -> " << s.status().message();
  }
}

// Calling NewRequirement directly reaches states that selector text does not express, such as an
// unknown operator or an "in" without any value. The messages lack the "unable to parse
// requirement" prefix seen in the parser's errors.
TEST(Requirement, Checks) {
  EXPECT_EQ(NewRequirement("a", kIn, {}).status().message(), "for 'in', 'notin' operators, values set can't be empty");
  EXPECT_EQ(NewRequirement("a", "~", {"b"}).status().message(), "operator '~' is not recognized");
  EXPECT_EQ(NewRequirement("a", kEquals, {"b", "c"}).status().message(),
            "exact-match compatibility requires one single value");
  EXPECT_EQ(NewRequirement("a", kExists, {"b"}).status().message(),
            "values set must be empty for exists and does not exist");
  EXPECT_EQ(NewRequirement("a", kGreaterThan, {}).status().message(),
            "for 'Gt', 'Lt' operators, exactly one value is required");
  // Twenty digits make a valid label value, so it is the integer check that refuses this one.
  EXPECT_EQ(NewRequirement("a", kLessThan, {"99999999999999999999"}).status().message(),
            "for 'Gt', 'Lt' operators, the value must be an integer");
  auto r = NewRequirement("a", kNotIn, {"c", "b"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->String(), "a notin (b,c)");
}

// A requirement made directly keeps repeated values (sorted); only parsing
// folds them, since the parser collects a set.
TEST(Requirement, SortsButKeepsRepeatedValues) {
  auto r = NewRequirement("x", kIn, {"b", "a", "b"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Values(), (std::vector<std::string>{"a", "b", "b"}));
  EXPECT_EQ(r->String(), "x in (a,b,b)");
  EXPECT_EQ(r->ValueSet(), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(r->Matches(SetLabels(Set{{"x", "b"}})));
  EXPECT_FALSE(r->Matches(SetLabels(Set{{"x", "c"}})));
  EXPECT_EQ(P("x in (b,a,b)").String(), "x in (a,b)");
}

TEST(Selector, NothingIsDistinctFromEverything) {
  Selector nothing = Selector::Nothing();
  EXPECT_FALSE(nothing.Matches(Set{}));
  EXPECT_FALSE(nothing.Empty());
  EXPECT_FALSE(nothing.GetRequirements().has_value());
  // The defaulted comparison covers the nothing_ flag as well as the requirement list, so the two
  // differ even where neither has a requirement to show.
  EXPECT_NE(nothing, Selector::Everything());
  EXPECT_NE(nothing.String(), Selector::Everything().String());
  EXPECT_FALSE(Parse(nothing.String()).ok());  // its text never parses as "select everything"
  // Adding requirements must not turn a selector that matches no set into one that matches some.
  EXPECT_TRUE(nothing.Add(*ParseToRequirements("a")).IsNothing());
  EXPECT_EQ(Selector::Everything(), P(""));
}

TEST(Selector, FromSet) {
  // One bad entry fails the whole set. Dropping it and keeping a=1 would give a selector that
  // matches more than was asked for.
  auto bad = SelectorFromSet(Set{{"a", "1"}, {"bad key!", "x"}});
  EXPECT_FALSE(bad.ok());  // never the selector that matches everything
  EXPECT_EQ(SelectorFromValidatedSet(Set{{"b", "2"}, {"a", "1"}}).String(), "a=1,b=2");
  auto ok = SelectorFromSet(Set{{"b", "2"}, {"a", "1"}});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->String(), "a=1,b=2");
  // Labels the selector does not mention, here c=3, do not prevent a match.
  EXPECT_TRUE(ok->Matches(Set{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  EXPECT_TRUE(SelectorFromSet(Set{})->Empty());
  // The new key "0" sorts before "a", so it goes to the front rather than the end. The check after
  // next confirms that Add left the selector it was called on unchanged.
  Selector added = ok->Add(*ParseToRequirements("0=z"));
  EXPECT_EQ(added.String(), "0=z,a=1,b=2");
  EXPECT_EQ(ok->String(), "a=1,b=2");
  // The set's own selectors are the same two.
  EXPECT_FALSE(AsSelector(Set{{"bad key!", "x"}}).ok());
  EXPECT_EQ(AsSelector(Set{{"b", "2"}, {"a", "1"}})->String(), "a=1,b=2");
  EXPECT_EQ(AsSelectorPreValidated(Set{{"b", "2"}, {"a", "1"}}).String(), "a=1,b=2");
}

TEST(Set, Helpers) {
  // Sorting whole entries differs from sorting keys: '.' comes before '=' in ASCII, so "a.b=2"
  // precedes "a=1" although the key "a" precedes "a.b".
  EXPECT_EQ(SetString(Set{{"a", "1"}, {"a.b", "2"}}), "a.b=2,a=1");
  EXPECT_EQ(FormatLabels(Set{}), "<none>");
  EXPECT_EQ(MapText(Set{{"tier", "front"}, {"app", "web"}}), "map[app:web tier:front]");
  EXPECT_EQ(MapText(Set{}), "map[]");
  EXPECT_TRUE(Conflicts(Set{{"a", "1"}}, Set{{"a", "2"}}));
  EXPECT_FALSE(Conflicts(Set{{"a", "1"}}, Set{{"b", "2"}}));
  EXPECT_EQ(Merge(Set{{"a", "1"}, {"b", "1"}}, Set{{"b", "2"}}), (Set{{"a", "1"}, {"b", "2"}}));
  EXPECT_TRUE(AreLabelsInWhiteList(Set{{"a", "1"}}, Set{}));
  EXPECT_FALSE(AreLabelsInWhiteList(Set{{"a", "1"}}, Set{{"a", "2"}}));
  EXPECT_TRUE(AreLabelsInWhiteList(Set{{"a", "1"}}, Set{{"a", "1"}, {"b", "2"}}));

  Set out;
  EXPECT_TRUE(ConvertSelectorToLabelsMap(" a = b ", &out).ok());
  EXPECT_EQ(out, (Set{{"a", "b"}}));
  // The trailing comma leaves an empty last piece, which is an error here, and the brackets show
  // that piece.
  EXPECT_EQ(ConvertSelectorToLabelsMap("a=b,", &out).message(), "invalid selector: []");
  EXPECT_EQ(out, (Set{{"a", "b"}}));  // the entries read so far
  // The text is split at both equals signs into "a", "" and "b"; joined by blanks, these give the
  // two spaces in the message.
  EXPECT_EQ(ConvertSelectorToLabelsMap("a==b", &out).message(), "invalid selector: [a  b]");
  EXPECT_FALSE(ConvertSelectorToLabelsMap("a=-", &out).ok());
  EXPECT_TRUE(ConvertSelectorToLabelsMap("", &out).ok());
  EXPECT_TRUE(out.empty());

  // Keys and values lose white space as Unicode counts it, not only ASCII
  // blanks; other bytes stay.
  struct Case {
    // The no-break space U+00A0 is the two bytes C2 A0 in UTF-8. A lone A0 byte is not that
    // character, so trimming has to work on decoded characters and not on single bytes.
    const char* in;
    Set want;  // empty: refused
  } trims[] = {
      {"\u00a0a\u2003=\u3000b\u0085", {{"a", "b"}}},
      {"\u205fa=b\u202f,\u1680c=\u2028d\u2029", {{"a", "b"}, {"c", "d"}}},
      {"a=b\xa0", {}},       // a stray byte, not white space
      {"a\u200b=b", {}},     // zero width space is no white space
  };
  for (const auto& c : trims) {
    base::Status st = ConvertSelectorToLabelsMap(c.in, &out);
    if (c.want.empty()) {
      EXPECT_FALSE(st.ok()) << c.in;
    } else {
      EXPECT_TRUE(st.ok()) << c.in << ": " << st.message();
      EXPECT_EQ(out, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace unicorv::machinery::labels
