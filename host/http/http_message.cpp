/*
 * Provides the header table, percent-encoding and number helpers behind the HTTP message classes.
 * Each message keeps its headers in one vector of name/value pairs, searched linearly with
 * case-insensitive comparison. The numbered header calls turn the number into a name through
 * HEADER_NAMES and then use the name-based calls, so `set_header(CONTENT_TYPE, ...)` and
 * `header("content-type")` reach the same entry. `keep_alive`, `chunked` and `content_length` read
 * their answers from the stored headers and the version. `HTTP_String` encoding and decoding keep
 * no state between calls.
 */
#include "host/http/http_message.h"

#include <strings.h>

#include <cstring>

#include <cctype>

namespace corvanta {

// Only spaces and tabs are cut, so "  5 \t" gives "5" while a CR stays. The result is a view into
// the caller's text and must not outlive it.
std::string_view http_trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Leading zeros count toward the 19, so a zero-padded 20-character "00000000000000000001" is
// refused even though its value is small.
bool parse_http_number(std::string_view v, uint64_t& n) {
  // 19 digits always fit 64 bits; 20 may not.
  if (v.empty() || v.size() > 19) return false;
  // n is written as digits are read, so on false it may hold a partial value; callers should use
  // it only after true.
  n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

namespace {

// Indexed by the Header enum, so the order must follow the enum exactly. The array is sized by
// HEADER_COUNT: an extra name fails to compile, while a missing one leaves a null last entry.
const char* const HEADER_NAMES[HTTP_Message::HEADER_COUNT] = {"Accept",
                                                              "Accept-Charset",
                                                              "Accept-Encoding",
                                                              "Accept-Language",
                                                              "Accept-Ranges",
                                                              "Age",
                                                              "Allow",
                                                              "Authorization",
                                                              "Cache-Control",
                                                              "Connection",
                                                              "Content-Encoding",
                                                              "Content-Language",
                                                              "Content-Length",
                                                              "Content-Location",
                                                              "Content-MD5",
                                                              "Content-Range",
                                                              "Content-Type",
                                                              "Cookie",
                                                              "Date",
                                                              "ETag",
                                                              "Expect",
                                                              "Expires",
                                                              "From",
                                                              "Host",
                                                              "If-Match",
                                                              "If-Modified-Since",
                                                              "If-None-Match",
                                                              "If-Range",
                                                              "If-Unmodified-Since",
                                                              "Keep-Alive",
                                                              "Last-Modified",
                                                              "Location",
                                                              "Max-Forwards",
                                                              "Pragma",
                                                              "Proxy-Authenticate",
                                                              "Proxy-Authorization",
                                                              "Range",
                                                              "Referer",
                                                              "Retry-After",
                                                              "Server",
                                                              "Set-Cookie",
                                                              "TE",
                                                              "Trailer",
                                                              "Transfer-Encoding",
                                                              "Upgrade",
                                                              "User-Agent",
                                                              "Vary",
                                                              "Via",
                                                              "Warning",
                                                              "WWW-Authenticate"};

// Indexed by HTTP_Request::Method (0 to 11), in the same alphabetical order as that enum.
const char* const METHOD_NAMES[] = {"CONNECT", "COPY",    "DELETE", "GET",  "HEAD", "MKCOL",
                                    "MOVE",    "OPTIONS", "PATCH",  "POST", "PUT",  "TRACE"};

// The sizes are compared first, so strncasecmp never reads past the shorter view; case folding is
// that of the C library.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Case-insensitive search of needle in text.
bool icontains(std::string_view text, std::string_view needle) {
  // An empty needle matches any text, including empty text, because strncasecmp over zero bytes
  // reports equality.
  if (needle.size() > text.size()) return false;
  for (size_t i = 0; i + needle.size() <= text.size(); ++i)
    if (strncasecmp(text.data() + i, needle.data(), needle.size()) == 0) return true;
  return false;
}

// A CR or LF inside a name or value would split it into extra header lines when the message is
// written.
bool has_crlf(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The text is encoded once, here; str() and c_str() return that stored result.
HTTP_String::HTTP_String(std::string_view text, int flags) : encoded_(encode(text, flags)) {}

std::string HTTP_String::encode(std::string_view text, int flags) {
  const char* digits = (flags & UPPER_HEX) ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  // Reserves for the worst case, where every byte becomes three characters.
  out.reserve(text.size() * 3);
  // The byte is read as unsigned char so isalnum gets a non-negative argument and c >> 4 indexes 0
  // to 15. For example, a space without flags becomes "%20", and "/" with ENCODE_SLASH becomes
  // "%2f", or "%2F" with UPPER_HEX.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (c == '/' && !(flags & ENCODE_SLASH))) {
      out += static_cast<char>(c);
    } else if (c == ' ' && (flags & SPACE_AS_PLUS)) {
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::string HTTP_String::decode(std::string_view text, int flags) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An escape needs two hex digits after '%'. "a%2Fb" decodes to "a/b", while "%zz" or a
    // trailing "%4" is copied unchanged.
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // Skips the two hex digits; the loop's ++i then moves past them to the next byte.
      i += 2;
    } else if (c == '+' && (flags & SPACE_AS_PLUS)) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

const char* HTTP_Message::header_name(int header) {
  return header >= 0 && header < HEADER_COUNT ? HEADER_NAMES[header] : nullptr;
}

// Goes through the name form, so a numbered and a named header share one entry.
bool HTTP_Message::set_header(int header, const std::string& value) {
  const char* name = header_name(header);
  return name ? set_header(std::string(name), value) : false;
}

bool HTTP_Message::set_header(const std::string& name, const std::string& value) {
  // A colon in the name would move where the line's value starts, and an empty name would write a
  // line that starts with ":".
  if (name.empty() || has_crlf(name) || has_crlf(value) || name.find(':') != std::string::npos)
    return false;
  // An existing entry is replaced where it stands, so header order is kept; a new name is appended
  // at the end.
  for (auto& h : headers_) {
    if (iequals(h.first, name)) {
      h.second = value;
      return true;
    }
  }
  headers_.emplace_back(name, value);
  return true;
}

const std::string* HTTP_Message::header(int header) const {
  const char* name = header_name(header);
  return name ? this->header(std::string_view(name)) : nullptr;
}

// The pointer goes into headers_ and becomes invalid once a later set_header appends (the vector
// may reallocate) or the header is removed.
const std::string* HTTP_Message::header(std::string_view name) const {
  for (auto& h : headers_)
    if (iequals(h.first, name)) return &h.second;
  return nullptr;
}

// Erases only the first entry with a matching name.
bool HTTP_Message::remove_header(std::string_view name) {
  for (auto it = headers_.begin(); it != headers_.end(); ++it) {
    if (iequals(it->first, name)) {
      headers_.erase(it);
      return true;
    }
  }
  return false;
}

// explicit_bzero zeroes the bytes of every matching value, without being optimised away, before
// the entry is erased. The freed string storage then no longer holds the value.
bool HTTP_Message::wipe_header(std::string_view name) {
  for (auto& h : headers_)
    if (iequals(h.first, name) && !h.second.empty()) explicit_bzero(&h.second[0], h.second.size());
  return remove_header(name);
}

// "close" is tested first, so "close, keep-alive" gives false. The tests look for substrings
// anywhere in the value. Without the header, HTTP/1.0 gives false, while 1.1 and 2.0 give true.
bool HTTP_Message::keep_alive() const {
  if (const std::string* c = header(CONNECTION)) {
    if (icontains(*c, "close")) return false;
    if (icontains(*c, "keep-alive")) return true;
  }
  return major_ > 1 || (major_ == 1 && minor_ >= 1);
}

bool HTTP_Message::chunked() const {
  const std::string* te = header(TRANSFER_ENCODING);
  // The whole value must be "chunked", so "gzip, chunked" gives false.
  return te && iequals(*te, "chunked");
}

int64_t HTTP_Message::content_length() const {
  const std::string* cl = header(CONTENT_LENGTH);
  // No trimming is done, so " 5" gives -1, like an empty value.
  if (!cl || cl->empty()) return -1;
  int64_t n = 0;
  for (char c : *cl) {
    if (c < '0' || c > '9') return -1;
    // Checks before multiplying. For "9223372036854775807", at the last digit n =
    // 922337203685477580 and (INT64_MAX - 7) / 10 equals that, so the digit is accepted. For
    // "...808", (INT64_MAX - 8) / 10 = 922337203685477579 < n, so the result is -1.
    if (n > (INT64_MAX - (c - '0')) / 10) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

const char* HTTP_Request::method_name(int method) {
  // Returns "" rather than null, so the result can be used directly in text.
  return method >= HTTP_CONNECT && method <= HTTP_TRACE ? METHOD_NAMES[method] : "";
}

}  // namespace corvanta
