/*
 * Takes one document rich in shapes from JSON to the binary form and back, then compares the two
 * as JSON values with Same, which reports the path of the first difference. Direct checks on the
 * decoded message cover what that comparison ignores, such as member order. A table of bad inputs
 * then checks that each error names the place and the kind of the mismatch.
 */
#include "server/server/openapi/openapiv2/convert.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

namespace unicorv::server::server::openapi::openapiv2 {
namespace {

// Every shape of the model: name-keyed lists in a non-sorted order, vendor
// extensions at several levels, references, both forms of "type", "items"
// and "additionalProperties", values of no fixed shape, zero values present.
constexpr std::string_view kDocument = R"({
  "swagger": "2.0",
  "info": {"title": "T", "version": "v1", "x-info": {"a": [1, null]}},
  "basePath": "/",
  "schemes": ["https"],
  "paths": {
    "/b": {"get": {"operationId": "getB", "tags": ["b"], "deprecated": false,
                   "parameters": [
                     {"name": "limit", "in": "query", "type": "integer", "required": false, "minimum": 0,
                      "maximum": 1.5, "default": 10, "enum": [1, "two", {"x": true}]},
                     {"name": "body", "in": "body", "required": true, "schema": {"$ref": "#/definitions/z.B"}},
                     {"name": "list", "in": "query", "type": "array", "collectionFormat": "multi",
                      "items": {"type": "string", "items": {"type": "integer"}}}],
                   "responses": {"200": {"description": "OK", "schema": {"type": "string"},
                                         "headers": {"X-H": {"type": "integer", "description": "h"}},
                                         "examples": {"application/json": {"k": "v"}}},
                                 "default": {"$ref": "#/responses/err"},
                                 "x-resp": "r"},
                   "security": [{"Bearer": []}, {"OAuth": ["read", "write"]}],
                   "x-corvane-action": "get"},
          "parameters": [{"$ref": "#/parameters/pretty"}]},
    "/a": {"$ref": "#/paths/~1b"},
    "x-paths": 7
  },
  "definitions": {
    "z.B": {"type": "object", "required": ["a"], "description": "",
            "properties": {"z": {"type": ["string", "null"]}, "a": {"type": "array", "items": [{"type": "string"}, {"$ref": "#/definitions/a.A"}]},
                           "m": {"type": "object", "additionalProperties": {"type": "integer", "format": "int64"}},
                           "open": {"additionalProperties": true}, "shut": {"additionalProperties": false},
                           "n": {"type": "integer", "maxLength": 0, "readOnly": true, "example": [1]}},
            "allOf": [{"$ref": "#/definitions/a.A"}],
            "xml": {"name": "b", "wrapped": true},
            "x-corvane-group-version-kind": [{"group": "", "kind": "B", "version": "v1"}]},
    "a.A": {}
  },
  "parameters": {"pretty": {"name": "pretty", "in": "query", "type": "string", "uniqueItems": true}},
  "responses": {"err": {"description": "Error"}},
  "securityDefinitions": {
    "Bearer": {"type": "apiKey", "name": "authorization", "in": "header"},
    "OAuth": {"type": "oauth2", "flow": "accessCode", "authorizationUrl": "https://a", "tokenUrl": "https://t",
              "scopes": {"write": "w", "read": "r", "x-s": 1}}},
  "security": [{"Bearer": []}],
  "tags": [{"name": "b", "externalDocs": {"url": "https://d"}}],
  "x-top": null
})";

// A parse error is reported with its text, but the test goes on.
rapidjson::Document Parse(std::string_view s) {
  rapidjson::Document d;
  d.Parse(s.data(), s.size());
  EXPECT_FALSE(d.HasParseError()) << s;
  return d;
}

// Equal as JSON values; object members compared by name (the model writes
// its own field order), numbers by value.
bool Same(const rapidjson::Value& a, const rapidjson::Value& b, std::string at, std::string* why) {
  // Numbers are compared as doubles because an integer such as 0 may come back as 0.0. Unequal
  // numbers leave the chain of branches and reach the final failure.
  if (a.IsNumber() && b.IsNumber()) {
    if (a.GetDouble() == b.GetDouble()) return true;
  } else if (a.IsObject() && b.IsObject()) {
    // With equal counts, finding every member of a in b is enough; b has no room for an extra
    // name.
    if (a.MemberCount() != b.MemberCount()) {
      *why = at + ": member counts differ";
      return false;
    }
    for (auto it = a.MemberBegin(); it != a.MemberEnd(); ++it) {
      auto jt = b.FindMember(it->name);
      if (jt == b.MemberEnd()) {
        *why = at + ": " + it->name.GetString() + " is missing";
        return false;
      }
      // The innermost call that fails has already written the reason with its full path, so the
      // outer calls just return.
      if (!Same(it->value, jt->value, at + "." + it->name.GetString(), why)) return false;
    }
    return true;
  } else if (a.IsArray() && b.IsArray() && a.Size() == b.Size()) {
    // Array elements are compared by position, since their order carries meaning.
    for (rapidjson::SizeType i = 0; i < a.Size(); ++i) {
      if (!Same(a[i], b[i], at + "[" + std::to_string(i) + "]", why)) return false;
    }
    // Strings, booleans and null are settled here. Arrays of different lengths and values of
    // different kinds also arrive here and compare unequal.
    return true;
  } else if (a == b) {
    return true;
  }
  *why = at + ": values differ";
  return false;
}

TEST(OpenAPIv2, BinaryFormDecodesToTheSameDocument) {
  auto bytes = ToProtoBinary(kDocument);
  // A fatal check, because the bytes are dereferenced right after it.
  ASSERT_TRUE(bytes.ok()) << bytes.status().message();
  Document back;
  ASSERT_TRUE(back.ParseFromString(*bytes));
  std::string why;
  // The JSON comes from the decoded message, so a loss in either the JSON or the binary step would
  // show.
  EXPECT_TRUE(Same(Parse(kDocument), Parse(ToJSON(back)), "$root", &why)) << why << "\n" << ToJSON(back);

  // Name-keyed members keep the document's order.
  ASSERT_EQ(back.paths().entries_size(), 2);
  // "/b" stands before "/a" in the document, and "z.B" before "a.A", so sorting the names would
  // fail these checks. The entry count is two although "paths" has three members, because
  // "x-paths" is kept apart.
  EXPECT_EQ(back.paths().entries(0).name(), "/b");
  EXPECT_EQ(back.definitions(0).name(), "z.B");
  EXPECT_EQ(back.definitions(0).value().properties(0).name(), "z");
  EXPECT_EQ(back.paths().vendor_extension(0).name(), "x-paths");
  // Members present with their zero values stay present.
  const auto& get = back.paths().entries(0).value().get();
  // The document gives "deprecated" as false. Reading the value alone could not tell that from a
  // member left out.
  EXPECT_TRUE(get.has_deprecated());
  EXPECT_TRUE(get.parameters(0).has_required());
  EXPECT_FALSE(get.parameters(0).required());
  // Property 1 is "a", whose "items" is an array of two schemas, so the union must have chosen its
  // list member.
  EXPECT_EQ(back.definitions(0).value().properties(1).value().items().schemas().value_size(), 2);
  // Property 4 is "shut". An unset boolean also reads as false, so the has_boolean check after
  // this one is what proves the member was stored.
  EXPECT_FALSE(back.definitions(0).value().properties(4).value().additional_properties().boolean());
  EXPECT_TRUE(back.definitions(0).value().properties(4).value().additional_properties().has_boolean());

  // The same text always gives the same bytes.
  EXPECT_EQ(*ToProtoBinary(kDocument), *bytes);
}

TEST(OpenAPIv2, MembersWithoutPlaceOrOfTheWrongKindAreErrors) {
  struct Case {
    // The error is only a part of the expected message, which lets the syntax case leave out the
    // offset and the parser's own wording.
    std::string_view json, error;
  };
  // The paths show which step failed. In the last case "[0]" comes from the array loop in
  // SetField, ".B" from the key in Fill, and the array check from the list message behind that
  // key. The syntax case has no "$root" because it fails before Fill runs.
  for (const Case& c : std::initializer_list<Case>{
           {"[]", "$root: expected object, got array"},
           {"{not json", "invalid document"},
           {R"({"swagger": 2})", "$root.swagger: expected string, got number"},
           {R"({"paths": {"/a": {"get": {"bogus": 1}}}})", "$root.paths./a.get: Operation has no member bogus"},
           {R"({"definitions": {"A": {"maxLength": 1.5}}})", "$root.definitions.A.maxLength: expected integer"},
           {R"({"definitions": {"A": {"type": 3}}})", "$root.definitions.A.type: a number does not fit TypeNames"},
           {R"({"definitions": {"A": {"additionalProperties": "yes"}}})", "a string does not fit AdditionalProperties"},
           {R"({"schemes": "https"})", "$root.schemes: expected array, got string"},
           {R"({"definitions": []})", "$root.definitions: expected object, got array"},
           {R"({"security": [{"B": "x"}]})", "$root.security[0].B: expected array, got string"},
       }) {
    auto r = FromJSON(c.json);
    // A fatal check that prints the input, since the status read next is meaningful only for a
    // failure.
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_NE(r.status().message().find(c.error), std::string::npos) << c.json << ": " << r.status().message();
  }
}

}  // namespace
}  // namespace unicorv::server::server::openapi::openapiv2
