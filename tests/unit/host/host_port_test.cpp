/*
 * Checks parse_host_port, which splits "HOST:PORT" or "[ADDRESS]:PORT" into a host and a 16-bit
 * port or refuses the text with an error message, and format_host_port, which must give back the
 * accepted text. Each case lists the text, whether port 0 is allowed, and the host and port
 * expected, or a fragment of the error.
 */
#include "host/host_port.h"

#include <gtest/gtest.h>

#include <string>

using corvanta::parse_host_port;

TEST(Host_Port, ReadsAddressesAndRefusesBadOnes) {
  struct Case {
    const char* text;
    bool allow_zero;
    bool ok;
    const char* host;
    uint16_t port;
    // Only a fragment of the message is compared, so its exact wording can change without breaking
    // the table.
    const char* error_part;
  } cases[] = {
      {"127.0.0.1:7781", false, true, "127.0.0.1", 7781, ""},
      {"localhost:1", false, true, "localhost", 1, ""},
      {"host:65535", false, true, "host", 65535, ""},
      {"[::1]:8443", false, true, "::1", 8443, ""},
      {"127.0.0.1:0", true, true, "127.0.0.1", 0, ""},
      {"127.0.0.1:0", false, false, "", 0, "range 1 to 65535"},
      {"127.0.0.1:65536", false, false, "", 0, "range"},
      {"127.0.0.1:99999999999", false, false, "", 0, "not a number"},
      {"127.0.0.1:-1", false, false, "", 0, "not a number"},
      {"127.0.0.1:80x", false, false, "", 0, "not a number"},
      {"127.0.0.1: 80", false, false, "", 0, "not a number"},
      {"127.0.0.1:", false, false, "", 0, "missing"},
      {":80", false, false, "", 0, "no host"},
      {"7781", false, false, "", 0, "not HOST:PORT"},
      {"::1:80", false, false, "", 0, "brackets"},
      {"[::1]80", false, false, "", 0, "[ADDRESS]:PORT"},
      {"", false, false, "", 0, "not HOST:PORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string host = "unchanged", error;
    // The outputs start as "unchanged" and 42, so a refused text that wrote to them half-way shows
    // up as a failure.
    uint16_t port = 42;
    ASSERT_EQ(parse_host_port(c.text, host, port, &error, c.allow_zero), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
      // Round trip: the bracketed IPv6 case checks that format_host_port adds the brackets back
      // around "::1".
      EXPECT_EQ(corvanta::format_host_port(host, port), c.text);
    } else {
      EXPECT_EQ(host, "unchanged");
      EXPECT_EQ(port, 42);
      EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
  }
}
