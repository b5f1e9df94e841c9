// Where the storage service is (WebSocket_Options::parse, the base address of
// the JSON client) and how the JSON client writes query strings.
#include "host/storage/json_client.h"
#include "host/storage/websocket_options.h"

#include <gtest/gtest.h>

using namespace corvanta;
namespace js = json_spirit;

namespace {

// Each row is one address text. Accepted rows give the expected host, port and TLS flag; refused
// rows give a fragment that the error text must contain. The rows show that the scheme may be left
// out, that http and https set the flag, that IPv6 brackets are stripped from the host and that a
// lone trailing "/" is allowed but a longer path is not. A port is required and must fit 16 bits,
// so 70000 is refused.
TEST(WebSocket_Options, ParsesServiceAddresses) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
    bool ssl;
    const char* error;  // part of the reason of a refusal
  } cases[] = {
      {"127.0.0.1:7781", true, "127.0.0.1", 7781, false, ""},
      {"http://backupd.lan:80/", true, "backupd.lan", 80, false, ""},
      {"https://127.0.0.1:8443", true, "127.0.0.1", 8443, true, ""},
      {"https://[::1]:7781", true, "::1", 7781, true, ""},
      {"ftp://127.0.0.1:21", false, "", 0, false, "scheme"},
      {"https://127.0.0.1:7781/d2/pools", false, "", 0, false, "path"},
      {"https://127.0.0.1", false, "", 0, false, "HOST:PORT"},
      {"http://127.0.0.1:70000", false, "", 0, false, "range"},
      {"http://:7781", false, "", 0, false, "no host"},
  };
  for (auto& c : cases) {
    // Host and port start as sentinels so that a refused parse can be checked to leave them as
    // they were.
    std::string host = "unchanged", error;
    uint16_t port = 1;
    bool ssl = false;
    EXPECT_EQ(WebSocket_Options::parse(c.text, host, port, ssl, &error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
      EXPECT_EQ(ssl, c.ssl) << c.text;
    } else {
      EXPECT_EQ(host, "unchanged") << c.text;
      EXPECT_EQ(port, 1) << c.text;
      // Only a fragment of the reason is required, so the wording around it may change without
      // breaking the test.
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
  }
}

// A fresh client has an empty base address and refuses requests with "not bound". Both reset_url
// and reset rebuild the address: the trailing "/" is dropped, and an IPv6 host is written inside
// brackets.
TEST(Upstream_JSON_RESTful_Client, BaseAddressFollowsTheEndpoint) {
  Upstream_JSON_RESTful_Client c;
  EXPECT_EQ(c.base_url(), "");
  EXPECT_FALSE(c.get("/d2/pools/v1", js::Object(), nullptr));
  EXPECT_NE(c.error().find("not bound"), std::string::npos) << c.error();
  ASSERT_TRUE(c.reset_url("https://[::1]:7781/"));
  EXPECT_EQ(c.base_url(), "https://[::1]:7781");
  ASSERT_TRUE(c.reset("10.0.0.5", 7781, false));
  EXPECT_EQ(c.base_url(), "http://10.0.0.5:7781");
  // A host with no port is refused, and the endpoint bound before stays in place.
  EXPECT_FALSE(c.reset_url("10.0.0.5"));
  EXPECT_NE(c.error().find("invalid backup storage address"), std::string::npos) << c.error();
  EXPECT_EQ(c.base_url(), "http://10.0.0.5:7781");  // a refused address changes nothing
}

TEST(Upstream_JSON_RESTful_Client, QueryStringsKeepTheirWireForm) {
  // Members in key order, as the object keeps them.
  js::Object q{{"uuid", js::Value("a b&c/d")},
               {"n", js::Value(int64_t(-5))},
               {"big", js::Value(uint64_t(18446744073709551615ull))},
               {"on", js::Value(true)},
               {"x", js::Value(js::Object())},  // not a scalar: left out
               {"k\xC3\xA9y", js::Value("~.-_")}};
  // The query follows the object's sorted key order and skips the non-scalar "x". Keys and values
  // are percent-encoded byte by byte: space becomes %20, "&" becomes %26, "/" becomes %2F and the
  // two key bytes become %C3%A9, while "~.-_" stay literal. The uint64 maximum is written in full
  // digits and the boolean as true.
  EXPECT_EQ(Upstream_JSON_RESTful_Client::encode_query(q),
            "big=18446744073709551615&k%C3%A9y=~.-_&n=-5&on=true&uuid=a%20b%26c%2Fd");
}

}  // namespace
