/*
 * Checks the JSON mapping in both directions and the cutting of a streaming body into objects. The
 * first test prints hand-built messages and compares the exact text, so field order and the lack
 * of white space are pinned along with the values. The second parses request texts and looks at
 * field presence as well as content, then goes through texts that must be refused. The last one
 * feeds SplitObjects with braces and quotes placed where a plain brace count would go wrong.
 */
#include "hoard/hoardserver/api/gateway/json.h"

#include <gtest/gtest.h>

#include "hoard/hoardserver/hoardserverpb/rpc.pb.h"

namespace unicorv::hoard::hoardserver::api::gateway {
namespace {

namespace pb = ::hoardserverpb;

// Both IDs lie above 2^63, so they print correctly only if they are treated as unsigned. The
// revision is the one part that varies, and passing 0 makes its key vanish from the expected text.
pb::ResponseHeader Header(int64_t rev) {
  pb::ResponseHeader h;
  h.set_cluster_id(14841639068965178418ull);
  h.set_member_id(10276657743932975437ull);
  h.set_revision(rev);
  h.set_raft_term(2);
  return h;
}

TEST(JSONTest, AnswersFollowTheWireForm) {
  pb::PutResponse put;
  *put.mutable_header() = Header(5);

  pb::RangeResponse range;
  *range.mutable_header() = Header(7);
  auto* kv = range.add_kvs();
  kv->set_key("foo");
  // The length is given because the first byte is zero and would otherwise end the literal. The
  // bytes 00 ff come out as "AP8=".
  kv->set_value(std::string("\x00\xff", 2));
  kv->set_create_revision(3);
  kv->set_mod_revision(7);
  kv->set_version(2);
  range.set_count(1);

  pb::MemberListResponse members;
  *members.mutable_header() = Header(0);
  auto* m = members.add_members();
  m->set_id(10276657743932975437ull);
  m->set_name("default");
  m->add_peerurls("http://localhost:2380");

  pb::AlarmResponse alarms;
  auto* a = alarms.add_alarms();
  a->set_memberid(1);
  a->set_alarm(pb::NOSPACE);

  pb::HashResponse hash;
  // The largest uint32. 32-bit values stand as bare numbers, while 64-bit ones are quoted.
  hash.set_hash(4294967295u);

  pb::TxnResponse txn;
  // Calling the mutable accessor is enough to choose the alternative, so an empty put answer still
  // prints as "response_put":{}.
  txn.add_responses()->mutable_response_put();
  txn.add_responses()->mutable_response_range()->set_count(2);

  pb::LeaseTimeToLiveResponse ttl;
  ttl.set_id(7587);
  // A negative value is not the zero value, so it is written, as the string "-1".
  ttl.set_ttl(-1);
  ttl.set_grantedttl(60);
  ttl.add_keys("a");

  pb::WatchResponse watch;
  // Setting a plain field to zero is the same as not setting it, so no watch_id key is expected
  // below.
  watch.set_watch_id(0);
  watch.set_created(true);
  auto* ev = watch.add_events();
  // This event keeps the zero type, and its object therefore holds the kv alone. The next event
  // has a nonzero type, which is printed by name.
  ev->mutable_kv()->set_key("k");
  auto* del = watch.add_events();
  del->set_type(mvccpb::Event::DELETE);

  pb::AuthRoleGetResponse role;
  auto* perm = role.add_perm();
  perm->set_permtype(authpb::Permission::READWRITE);
  perm->set_key("a");

  struct Case {
    const char* name;
    // A reference to the base class lets one table hold messages of different types. The messages
    // are locals of the test and outlive the table.
    const google::protobuf::Message& msg;
    const char* want;
  } cases[] = {
      {"no prev_kv key, revision as a string", put,
       R"({"header":{"cluster_id":"14841639068965178418","member_id":"10276657743932975437","revision":"5","raft_term":"2"}})"},
      {"bytes in base64, zero fields left out", range,
       R"({"header":{"cluster_id":"14841639068965178418","member_id":"10276657743932975437","revision":"7","raft_term":"2"},)"
       R"("kvs":[{"key":"Zm9v","create_revision":"3","mod_revision":"7","version":"2","value":"AP8="}],"count":"1"})"},
      {"cluster header without revision, declared names", members,
       R"({"header":{"cluster_id":"14841639068965178418","member_id":"10276657743932975437","raft_term":"2"},)"
       R"("members":[{"ID":"10276657743932975437","name":"default","peerURLs":["http://localhost:2380"]}]})"},
      {"enum by name", alarms, R"({"alarms":[{"memberID":"1","alarm":"NOSPACE"}]})"},
      {"uint32 as a number", hash, R"({"hash":4294967295})"},
      {"one-of alternatives inline, empty ones kept", txn,
       R"({"responses":[{"response_put":{}},{"response_range":{"count":"2"}}]})"},
      {"upper-case names, repeated bytes", ttl, R"({"ID":"7587","TTL":"-1","grantedTTL":"60","keys":["YQ=="]})"},
      {"watch events, zero event type left out", watch,
       R"({"created":true,"events":[{"kv":{"key":"aw=="}},{"type":"DELETE"}]})"},
      {"permission type by name", role, R"({"perm":[{"permType":"READWRITE","key":"YQ=="}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToJSON(c.msg), c.want) << c.name;
}

TEST(JSONTest, RequestsParse) {
  pb::TxnRequest txn;
  ASSERT_TRUE(FromJSON(R"({"compare":[{"result":"EQUAL","target":"MOD","key":"Zm9v","mod_revision":"0"}],
                          "success":[{"request_put":{"key":"Zm9v","value":"YmFy"}}],
                          "failure":[{"request_range":{"key":"Zm9v","range_end":""}}]})",
                       &txn).ok());
  // An assertion that stops the test, since the lines below index element 0.
  ASSERT_EQ(txn.compare_size(), 1);
  EXPECT_EQ(txn.compare(0).target(), pb::Compare::MOD);
  // A one-of alternative given at zero is chosen all the same.
  EXPECT_EQ(txn.compare(0).target_union_case(), pb::Compare::kModRevision);
  EXPECT_EQ(txn.success(0).request_put().value(), "bar");
  // A range end given as "" is present but empty: every key from the key on.
  EXPECT_TRUE(txn.failure(0).request_range().has_range_end());
  EXPECT_EQ(txn.failure(0).request_range().range_end(), "");

  pb::RangeRequest range;
  // One 64-bit field is given as a number and the other as a string, and both must be read. The
  // absent range_end must stay absent, in contrast to the "" above.
  ASSERT_TRUE(FromJSON(R"({"key":"YQ==","limit":2,"revision":"3"})", &range).ok());
  EXPECT_FALSE(range.has_range_end());
  EXPECT_EQ(range.limit(), 2);  // numbers are taken as well as strings
  EXPECT_EQ(range.revision(), 3);

  // The two requests name the user differently, "user" when granting and "name" when revoking. The
  // keys follow each message's own declaration.
  pb::AuthUserGrantRoleRequest grant;
  ASSERT_TRUE(FromJSON(R"({"user":"u","role":"r"})", &grant).ok());
  EXPECT_EQ(grant.user(), "u");
  pb::AuthUserRevokeRoleRequest revoke;
  ASSERT_TRUE(FromJSON(R"({"name":"u","role":"r"})", &revoke).ok());
  EXPECT_EQ(revoke.name(), "u");

  pb::StatusRequest empty;
  EXPECT_TRUE(FromJSON(" \n", &empty).ok());

  // In order: an unknown key, bad base64, an unknown enumeration name, a limit that is no number,
  // an array at the top level, a cut-off text, and an empty member name alone and after a good
  // member.
  const char* bad[] = {R"({"key":"YQ==","nope":1})", R"({"key":"not base64!"})", R"({"sort_order":"SIDEWAYS"})",
                       R"({"limit":"x"})", "[1]", R"({"key":)", R"({"":1})", R"({"key":"YQ==", "" :"YQ=="})"};
  for (const char* b : bad) EXPECT_FALSE(FromJSON(b, &range).ok()) << b;

  // A member named "" is refused wherever it stands; an empty value and a
  // name holding only escaped quotes are not empty names.
  auto empty_name = FromJSON(R"({"compare":[{"":{"key":"Zm9v","value":"YmFy"}}],
                                 "failure":[{"request_range":{"key":"Zm8v","range_end":""}}]})",
                             &txn);
  // The code is checked too, so an empty name deep inside a nested object must be reported as an
  // invalid argument and not as some other failure.
  EXPECT_EQ(empty_name.code(), base::Code::kInvalidArgument) << empty_name.ToString();
  EXPECT_TRUE(FromJSON(R"({"key":"", "range_end" : ""})", &range).ok());
  EXPECT_FALSE(FromJSON(R"({"\"\"":1})", &range).ok());  // unknown, not empty: the reader's own error
}

TEST(JSONTest, SplitObjects) {
  // The first object's string value holds a closing and an opening brace and an escaped quote,
  // none of which may end the object. The last two objects touch without white space between them.
  auto got = SplitObjects(" {\"a\":\"}{\\\"\"}\n{\"b\":[{}]}{}  ");
  ASSERT_TRUE(got.ok()) << got.status().ToString();
  EXPECT_EQ(*got, (std::vector<std::string_view>{"{\"a\":\"}{\\\"\"}", "{\"b\":[{}]}", "{}"}));
  // An empty body is a sequence of no objects, not an error.
  EXPECT_TRUE(SplitObjects("").value().empty());
  // In order: text after an object, a missing closing brace, a top-level array, a brace swallowed
  // by an unclosed string, and two cases where a bracket is closed by the wrong kind.
  for (const char* bad : {"{} x", "{\"a\":1", "[]", "{\"a\":\"}", "{\"a\":[}]}", "{]"}) EXPECT_FALSE(SplitObjects(bad).ok()) << bad;
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver::api::gateway
