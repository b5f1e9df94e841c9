// Request building, envelopes and connection records of the CNware client.
#include "host/log_capture.h"
#include "module/client/api_request.h"
#include "module/client/api_response.h"
#include "module/client/condition.h"
#include "module/client/dto/identity.h"
#include "module/client/uri.h"
#include "module/common/login_info.h"

#include <gtest/gtest.h>

using namespace cnware;
using corvanta::HTTP_Request;
using json_spirit::Value;

namespace {

// Returns the object read from the text. A malformed literal throws and so ends the test.
Object parse_obj(const std::string& text) {
  return json_spirit::read_or_throw(text).get_obj();
}

// Repeated filter calls on one key join the values with a comma. merge overrides an existing key,
// so size 100 becomes 5, and add_parameter replaces start. The query string is sorted by key with
// percent-encoding: "b c" becomes b%20c and "p/1" becomes p%2F1, and an empty value still gives
// "empty=".
TEST(API_Request, QueryStringIsEncodedInKeyOrder) {
  Condition cond;
  cond.filter("nameList", "a").filter("nameList", "b c").start(0).size(100);
  cond.merge(Condition{{"poolId", "p/1"}, {"size", "5"}});
  API_Request req(HTTP_Request::HTTP_GET, "/api/compute/domains");
  ASSERT_TRUE(req.add_parameters(cond.get_cond()));
  ASSERT_TRUE(req.add_parameter("empty", ""));
  ASSERT_TRUE(req.add_parameter("start", "2"));  // replaces
  EXPECT_EQ(req.request().query_string(), "empty=&nameList=a%2Cb%20c&poolId=p%2F1&size=5&start=2");
  EXPECT_EQ(req.request().path(), "/api/compute/domains");
  EXPECT_TRUE(req.valid());

  // asc_by and desc_by each set both order and sort, so the later desc_by overwrites the earlier
  // pair. limit and offset are keys separate from start and size.
  Condition sort;
  sort.asc_by("name");
  EXPECT_EQ(sort.get_cond(), (Condition::Map{{"order", "asc"}, {"sort", "name"}}));
  sort.desc_by("time").limit(3).offset(4);
  EXPECT_EQ(sort.get_cond(),
            (Condition::Map{{"limit", "3"}, {"offset", "4"}, {"order", "desc"}, {"sort", "time"}}));
}

// Each refusal returns false and logs a check message that names the bad argument. The test
// matches only the fixed parts of that message.
TEST(API_Request, RefusesBadInputWithCheckMessages) {
  corvanta::Log_Capture logs;
  API_Request req;
  EXPECT_FALSE(req.valid());
  EXPECT_FALSE(req.uri(""));
  EXPECT_TRUE(logs.contains("Unexpected error in "));
  EXPECT_TRUE(logs.contains(", uri is NULL or \"\":\n"));
  // A nullptr name and an empty name are refused alike with the same message, hence the count of
  // 2.
  EXPECT_FALSE(req.add_parameter(nullptr, "v"));
  EXPECT_FALSE(req.add_parameter("", "v"));
  EXPECT_EQ(logs.count(", name is NULL or \"\":\n"), 2u);
  EXPECT_FALSE(req.add_parameter("n", nullptr));
  EXPECT_TRUE(logs.contains(", value is NULL:\n"));
  ASSERT_TRUE(req.add_parameter("a", "1"));
  // add_parameters applies the pairs in order and gives up at the first refusal. Here that is the
  // first pair, so "c" is never added and only "a" remains.
  EXPECT_FALSE(req.add_parameters({{"", "2"}, {"c", "3"}}));
  EXPECT_EQ(req.parameters().size(), 1u);  // stopped at the refusal

  // Codes outside the known method range are ignored, so 12 and -1 leave PATCH in place.
  req.method(HTTP_Request::HTTP_PATCH);
  req.method(12);
  req.method(-1);
  EXPECT_EQ(req.method(), HTTP_Request::HTTP_PATCH);
  // A null Value is refused as a body and has_body stays false; an empty object is accepted.
  EXPECT_FALSE(req.body(Value()));
  EXPECT_FALSE(req.has_body());
  EXPECT_TRUE(req.body(Value(Object())));
  EXPECT_TRUE(req.has_body());
}

// API_Request_Ref serializes its record into the body when it is built. One record gives an
// object, and a list with the second template argument true gives a bare array. A field name wraps
// that array in an object under that key.
TEST(API_Request_Ref, BodyFromARecordOrAList) {
  Product p;
  p.name = "CNware";
  p.version = "9.3.0";
  API_Request_Ref<Product> one(HTTP_Request::HTTP_POST, "/x", p);
  EXPECT_EQ(json_spirit::write(one.body()),
            "{\"productName\":\"CNware\",\"productVersion\":\"9.3.0\"}");
  std::vector<Product> list{p, p};
  API_Request_Ref<Product, true> bare(HTTP_Request::HTTP_POST, "/x", list);
  EXPECT_EQ(bare.body().get_array().size(), 2u);
  API_Request_Ref<Product, true> field(HTTP_Request::HTTP_POST, "/x", list, "items");
  EXPECT_EQ(field.body().get_obj().at("items").get_array().size(), 2u);
  // Query_Params writes start and size as strings but keeps a filter value's own JSON kind, here
  // the number 4.
  Query_Params q;
  q.start(0).size(100).filter("storeType", Value(4));
  API_Request_Ref<Query_Params> query(HTTP_Request::HTTP_POST, "/x", q);
  EXPECT_EQ(json_spirit::write(query.body()), "{\"size\":\"100\",\"start\":\"0\",\"storeType\":4}");
}

// URI_LIST holds one template per URI_Type. generate_uri fills each {name} placeholder from the
// map and ignores unused entries. A placeholder with no value stays in the text as it is, as
// DELETE_DOMAIN shows.
TEST(URI, TemplatesAndPlaceholders) {
  EXPECT_EQ(URI_TYPE_COUNT, 59);
  EXPECT_STREQ(URI_LIST[GET_VERSION], "/api/identity/about/us/product");
  EXPECT_STREQ(URI_LIST[QUERY_TASK], "/api/notify/tasks/{taskId}/info");
  EXPECT_STREQ(URI_LIST[LIST_SECRETS], "/api/identity/secrets");
  EXPECT_STREQ(URI_LIST[LIST_STORAGE_STORES], "/api/storage/stores");
  EXPECT_EQ(generate_uri(QUERY_DOMAIN, {{"domainId", "abc"}}), "/api/compute/domains/abc");
  EXPECT_EQ(generate_uri(DELETE_DOMAIN_DISK,
                         {{"deleteType", "1"}, {"domainId", "d"}, {"unused", "x"}, {"volId", "v"}}),
            "/api/compute/domains/d/vols/v/deleteType/1");
  EXPECT_EQ(generate_uri(DELETE_DOMAIN, {{"domainId", "d"}}),
            "/api/compute/domains/d/{delete_type}");
  corvanta::Log_Capture logs;
  // 59 equals URI_TYPE_COUNT, one past the last valid type, so it is refused with an empty result
  // and a logged check message.
  EXPECT_EQ(generate_uri(static_cast<URI_Type>(59)), "");
  EXPECT_TRUE(logs.contains("Unexpected error in "));
}

// str renders whichever error shape the object carries: the status form ends with a period and the
// code form does not. When both are present they are joined with no separator. A non-string error
// field renders as empty, and only the 204 case tests true.
TEST(Error, TextForm) {
  struct Case {
    const char* json;
    const char* text;
    bool ok;
  } cases[] = {
      {"{}", "", false},
      {R"({"status":404,"error":"Not Found","message":"no such","path":"/api/x"})",
       "status: 404, error: Not Found, message: no such, path: /api/x.", false},
      {R"({"errorCode":1001,"message":"bad","exception":"E"})",
       "code: 1001, message: bad, exception: E", false},
      {R"({"status":500,"errorCode":7,"message":"m"})",
       "status: 500, error: , message: m, path: .code: 7, message: m, exception: ", false},
      {R"({"status":204,"error":5})", "status: 204, error: , message: , path: .", true},
  };
  for (auto& c : cases) {
    Error e;
    // Loading succeeds in every case, even for {}, so only str and the bool test differ between
    // cases.
    ASSERT_TRUE(e << parse_obj(c.json)) << c.json;
    EXPECT_EQ(e.str(), c.text) << c.json;
    EXPECT_EQ(static_cast<bool>(e), c.ok) << c.json;
  }
}

// handle_body looks at the response's HTTP status first. On failure, an object body fills error()
// and returns true, and a non-object body returns false. On success, the record is loaded from the
// field given to the constructor, here "data".
TEST(API_Response, EnvelopeAndRecordParsing) {
  corvanta::Log_Capture logs;
  // A failed answer with an object body fills the error.
  API_Response_T<Product> rsp("data");
  rsp.response().status(404);
  EXPECT_TRUE(rsp.handle_body(json_spirit::read_or_throw(R"({"status":404,"message":"gone"})")));
  EXPECT_EQ(rsp.error().message, "gone");
  EXPECT_FALSE(rsp.handle_body(Value("text")));
  // Successful answers: the record under the field, or failure messages.
  rsp.response().status(200);
  EXPECT_TRUE(rsp.handle_body(
      json_spirit::read_or_throw(R"({"data":{"productName":"CNware","productVersion":"9.3.0"}})")));
  EXPECT_EQ(rsp.get().version, "9.3.0");
  // A missing field and a record without a required key both fail, and each logs its own message.
  EXPECT_FALSE(rsp.handle_body(json_spirit::read_or_throw(R"({"other":{}})")));
  EXPECT_TRUE(logs.contains("Failed to load api response, details: "));
  logs.clear();
  EXPECT_FALSE(rsp.handle_body(json_spirit::read_or_throw(R"({"data":{"productName":"x"}})")));
  EXPECT_TRUE(logs.contains("Failed to load product, details: "));

  // Lists append; elements of other kinds are skipped.
  API_Response_T<Product, true> list;
  list.response().status(200);
  EXPECT_TRUE(list.handle_body(
      json_spirit::read_or_throw(R"([1, {"productName":"a","productVersion":"1"}, "x"])")));
  // Of the three elements only the object loads, so one record results.
  EXPECT_EQ(list.get().size(), 1u);

  // Pages need total, start, size and data.
  API_Pageable_Response_T<Product> page;
  page.response().status(200);
  logs.clear();
  // total is absent here; the next case fails because start is a string rather than a number.
  EXPECT_FALSE(page.handle_body(json_spirit::read_or_throw(R"({"start":0,"size":0,"data":[]})")));
  EXPECT_TRUE(logs.contains("Failed to parse pageable response, error: "));
  EXPECT_FALSE(page.handle_body(
      json_spirit::read_or_throw(R"({"total":1,"start":"0","size":1,"data":[]})")));
  EXPECT_TRUE(page.handle_body(json_spirit::read_or_throw(
      R"({"total":7,"start":3,"size":1,"data":[{"productName":"a","productVersion":"1"}]})")));
  // page_index returns the start value as given, 3, not a computed page number.
  EXPECT_EQ(page.total(), 7u);
  EXPECT_EQ(page.page_index(), 3u);
  EXPECT_EQ(page.page_size(), 1u);
  // append_move adds the page's record after the two default entries and leaves the page's own
  // list empty.
  std::vector<Product> all(2);
  page.append_move(all);
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].name, "a");
  EXPECT_TRUE(page.get().empty());
}

// The password may be absent or a plain string, and any other JSON kind is refused with its type
// number logged. port must be a number within range.
TEST(Login_Info, LoadsPasswordsOfBothStringKindsAndRefusesOthers) {
  struct Case {
    const char* json;
    bool ok;
    const char* log;
  } cases[] = {
      {R"({"host":"h","port":8443,"ssl":true,"username":"u","password":"p"})", true, ""},
      {R"({"host":"h","port":8443,"ssl":true,"username":"u"})", true, ""},
      {R"({"host":"h","port":8443,"ssl":true,"username":"u","password":5})", false,
       "Invalid secret value type: 5.\n"},
      {R"({"host":"h","port":8443,"ssl":true,"username":"u","password":null})", false,
       "Invalid secret value type: 7.\n"},
      {R"({"port":8443,"ssl":true,"username":"u","password":"p"})", false,
       "Failed to parse login info: "},
      {R"({"host":"h","port":"8443","ssl":true,"username":"u"})", false,
       "Failed to parse login info: "},
      {R"({"host":"h","port":70000,"ssl":true,"username":"u"})", false,
       "Failed to parse login info: port 70000 is out of range\n"},
  };
  for (auto& c : cases) {
    corvanta::Log_Capture logs;
    Login_Info info;
    EXPECT_EQ(info << parse_obj(c.json), c.ok) << c.json;
    if (*c.log) {
      EXPECT_TRUE(logs.contains(c.log)) << c.json << " logged " << logs.all();
    }
    // The password text must never appear in any log line, whichever case failed.
    EXPECT_FALSE(logs.contains("\"p\"")) << c.json;
  }
  // A Secure_String password loads like a plain one, and dumping writes it back as a secure string
  // rather than plain text.
  Object with_secure{{"host", Value("h")},
                     {"port", Value(443)},
                     {"ssl", Value(false)},
                     {"username", Value("u")},
                     {"password", Value(json_spirit::Secure_String("s3"))}};
  Login_Info info;
  ASSERT_TRUE(info << with_secure);
  EXPECT_EQ(info.password.view(), "s3");
  EXPECT_EQ(info.port, 443);
  Object out;
  info >> out;
  EXPECT_EQ(out.at("password").type(), json_spirit::secure_str_type);
  EXPECT_EQ(out.at("port").get_int(), 443);
  EXPECT_EQ(out.at("host").get_str(), "h");
}

TEST(Identity_Records, RequiredOptionalAndConditionalKeys) {
  corvanta::Log_Capture logs;
  User u;
  // Type 2 is expected to load as AD_AREA; a record holding only id fails, so the other keys are
  // required.
  EXPECT_TRUE(u << parse_obj(R"({"id":"1","isEnabled":true,"isSysDefault":false,"loginName":"admin",
      "name":"A","roleId":"r","roleName":"R","type":2})"));
  EXPECT_EQ(u.type, User::Type::AD_AREA);
  EXPECT_FALSE(User() << parse_obj(R"({"id":"1"})"));
  EXPECT_TRUE(logs.contains("Failed to load user, details: "));

  Role r;
  // Role accepts enabled and isSysDefault as numbers, and an absent remark is left out of the
  // dump.
  EXPECT_TRUE(
      r << parse_obj(R"({"enabled":1,"isSysDefault":0,"name":"n","roleTypeCode":"SYSTEM_MANAGER",
      "roleTypeName":"t","uuid":"u"})"));
  EXPECT_EQ(r.role_type_code, Role::SYSTEM_MANAGER);
  Object ro;
  r >> ro;
  EXPECT_EQ(ro.count("remark"), 0u);

  Secret s;
  // A lastHours that is not a number loads as 0 without failing the record. A value of 0 keeps the
  // key out of the dump, and setting it to 3 makes it appear.
  EXPECT_TRUE(
      s << parse_obj(R"({"id":"1","key":"k","name":"n","source":2,"status":1,"lastHours":"x"})"));
  EXPECT_EQ(s.last_hours, 0u);
  Object so;
  s >> so;
  EXPECT_EQ(so.count("lastHours"), 0u);
  EXPECT_EQ(so.count("note"), 0u);
  EXPECT_EQ(so.at("source").get_int(), 2);
  s.last_hours = 3;
  s >> so;
  EXPECT_EQ(so.at("lastHours").get_uint64(), 3u);
  // Dropping status and lastHours fails the load even though the bad lastHours above did not.
  EXPECT_FALSE(Secret() << parse_obj(R"({"id":"1","key":"k","name":"n","source":2})"));
  EXPECT_TRUE(logs.contains("Failed to load secret, details: "));
}

}  // namespace
