/*
 * Parses and formats HOST:PORT addresses, with an IPv6 host written in brackets. parse_host_port
 * splits the text at the right colon and passes the part after it to parse_port. It assigns host
 * and port only after both parts pass, so a failure leaves them untouched. Every failure goes
 * through fail(), which fills error only when the caller gave one.
 */
#include "host/host_port.h"

namespace corvanta {

namespace {

bool fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

}  // namespace

bool parse_port(const std::string& text, uint16_t& port, std::string* error, bool allow_zero) {
  const std::string range = allow_zero ? "0 to 65535" : "1 to 65535";
  if (text.empty()) return fail(error, "the port is missing");
  // At most 5 digits: no sign, no spaces, no overflow on the way.
  if (text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return fail(error, "the port '" + text + "' is not a number from " + range);
  // stoul cannot throw here: the text is 1 to 5 digits, so at most 99999.
  unsigned long value = std::stoul(text);
  // "70000" passes the digit check but is refused here; "0" passes only with allow_zero.
  if (value > 65535 || (value == 0 && !allow_zero))
    return fail(error, "the port " + text + " is not in the range " + range);
  port = static_cast<uint16_t>(value);
  return true;
}

bool parse_host_port(const std::string& text, std::string& host, uint16_t& port, std::string* error,
                     bool allow_zero) {
  std::string h;
  size_t colon;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    // A ':' must follow the ']': "[::1]:80" gives host "::1" and port text "80", while "[::1]" and
    // "[::1]80" are refused.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return fail(error, "'" + text + "' is not [ADDRESS]:PORT");
    h = text.substr(1, close - 1);
    colon = close + 1;
  } else {
    // Split at the last colon; the check below then refuses an unbracketed host that still holds
    // ':'.
    colon = text.rfind(':');
    if (colon == std::string::npos) return fail(error, "'" + text + "' is not HOST:PORT");
    h = text.substr(0, colon);
    if (h.find(':') != std::string::npos)
      return fail(error, "'" + text + "': write an IPv6 address in brackets, [ADDRESS]:PORT");
  }
  if (h.empty()) return fail(error, "'" + text + "' has no host before the port");
  uint16_t p = 0;
  std::string why;
  if (!parse_port(text.substr(colon + 1), p, &why, allow_zero))
    return fail(error, "'" + text + "': " + why);
  host = h;
  port = p;
  return true;
}

std::string format_host_port(const std::string& host, uint16_t port) {
  // Brackets are added whenever the host holds ':', so the result parses back with
  // parse_host_port.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace corvanta
