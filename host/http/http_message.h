// HTTP messages of the host's REST transport (namespace corvanta, like the
// rest of the host library).
//
// HTTP_Message holds a version and a header table (names compared without
// case; a header set twice keeps the last value). HTTP_Request adds a method
// number, a path, an encoded query string and the chunked-upload switch;
// HTTP_Response adds the status code. HTTP_String percent-encodes text for
// paths and query strings. Plain data, not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanta {

// Percent-encoding. Unreserved bytes (A-Z a-z 0-9 - _ . ~) stay; every other
// byte becomes "%XY". Flags: ENCODE_SLASH also encodes "/" (otherwise kept, for
// paths), SPACE_AS_PLUS writes a space as "+" (form style), UPPER_HEX uses
// upper-case hexadecimal digits. HTTP_String(text, ENCODE_SLASH | UPPER_HEX)
// is the query-string form.
class HTTP_String {
 public:
  enum Flags { ENCODE_SLASH = 1, SPACE_AS_PLUS = 2, UPPER_HEX = 4 };
  HTTP_String(std::string_view text, int flags);
  const std::string& str() const { return encoded_; }
  const char* c_str() const { return encoded_.c_str(); }
  static std::string encode(std::string_view text, int flags);
  // Reverses encode; "+" becomes a space only with SPACE_AS_PLUS. A bad
  // escape is kept as written.
  static std::string decode(std::string_view text, int flags = 0);

 private:
  std::string encoded_;
};

// Optional white space (spaces and tabs) cut from both ends of a header
// value or of a part of one.
std::string_view http_trim(std::string_view v);
// A decimal number of digits only (a length, an offset) that fits 64 bits;
// false for anything else, the empty text included.
bool parse_http_number(std::string_view v, uint64_t& n);

class HTTP_Message {
 public:
  // Standard headers by number (the numbering of the header table).
  enum Header {
    ACCEPT = 0,
    ACCEPT_CHARSET,
    ACCEPT_ENCODING,
    ACCEPT_LANGUAGE,
    ACCEPT_RANGES,
    AGE,
    ALLOW,
    AUTHORIZATION,
    CACHE_CONTROL,
    CONNECTION,
    CONTENT_ENCODING,
    CONTENT_LANGUAGE,
    CONTENT_LENGTH,
    CONTENT_LOCATION,
    CONTENT_MD5,
    CONTENT_RANGE,
    CONTENT_TYPE,
    COOKIE,  // 17
    DATE,
    ETAG,
    EXPECT,
    EXPIRES,
    FROM,
    HOST,
    IF_MATCH,
    IF_MODIFIED_SINCE,
    IF_NONE_MATCH,
    IF_RANGE,
    IF_UNMODIFIED_SINCE,
    KEEP_ALIVE,
    LAST_MODIFIED,
    LOCATION,
    MAX_FORWARDS,
    PRAGMA,
    PROXY_AUTHENTICATE,
    PROXY_AUTHORIZATION,
    RANGE,
    REFERER,
    RETRY_AFTER,
    SERVER,
    SET_COOKIE,
    TE,
    TRAILER,
    TRANSFER_ENCODING,
    UPGRADE,
    USER_AGENT,
    VARY,
    VIA,
    WARNING,
    WWW_AUTHENTICATE,
    HEADER_COUNT
  };
  // "Cookie" for COOKIE; null for a number outside the table.
  static const char* header_name(int header);

  virtual ~HTTP_Message() = default;

  // Sets (replaces) a header; false for an unknown number or an empty name,
  // or a name or value holding CR or LF.
  bool set_header(int header, const std::string& value);
  bool set_header(const std::string& name, const std::string& value);
  // The value of a header, null when absent.
  const std::string* header(int header) const;
  const std::string* header(std::string_view name) const;
  bool remove_header(std::string_view name);
  // Overwrites the header's value bytes, then removes it (for secrets such as
  // a session cookie).
  bool wipe_header(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  void clear_headers() { headers_.clear(); }

  void version(int major, int minor) {
    major_ = major;
    minor_ = minor;
  }
  int major_version() const { return major_; }
  int minor_version() const { return minor_; }

  // Connection header holding "close": false; holding "Keep-Alive": true;
  // otherwise true from HTTP/1.1 on.
  bool keep_alive() const;
  // Transfer-Encoding is "chunked".
  bool chunked() const;
  // Decimal value of Content-Length; -1 when absent or not a number.
  int64_t content_length() const;

 protected:
  std::vector<std::pair<std::string, std::string>> headers_;
  int major_ = 1;
  int minor_ = 1;
};

class HTTP_Request : public HTTP_Message {
 public:
  enum Method {
    HTTP_NONE = -1,
    HTTP_CONNECT = 0,
    HTTP_COPY = 1,
    HTTP_DELETE = 2,
    HTTP_GET = 3,
    HTTP_HEAD = 4,
    HTTP_MKCOL = 5,
    HTTP_MOVE = 6,
    HTTP_OPTIONS = 7,
    HTTP_PATCH = 8,
    HTTP_POST = 9,
    HTTP_PUT = 10,
    HTTP_TRACE = 11
  };
  // "DELETE" for HTTP_DELETE; "" for a number outside 0..11.
  static const char* method_name(int method);

  HTTP_Request() = default;
  HTTP_Request(int method, std::string path) : method_(method), path_(std::move(path)) {}

  int method() const { return method_; }
  // Numbers outside 0..11 (and -1) are stored as HTTP_NONE.
  void method(int m) { method_ = (m >= HTTP_CONNECT && m <= HTTP_TRACE) ? m : HTTP_NONE; }
  const std::string& path() const { return path_; }
  void path(std::string p) { path_ = std::move(p); }
  // The encoded query string without "?"; sent as given.
  const std::string& query_string() const { return query_; }
  void query_string(std::string q) { query_ = std::move(q); }
  // Path, then "?" and the query string when there is one.
  std::string target() const { return query_.empty() ? path_ : path_ + "?" + query_; }

  // Sends the body with "Transfer-Encoding: chunked" instead of a length.
  void chunked_transfer_encoding(bool on) { chunked_ = on; }
  bool chunked_transfer_encoding() const { return chunked_; }

 private:
  int method_ = HTTP_NONE;
  std::string path_;
  std::string query_;
  bool chunked_ = false;
};

class HTTP_Response : public HTTP_Message {
 public:
  int status() const { return status_; }
  void status(int s) { status_ = s; }
  const std::string& reason() const { return reason_; }
  void reason(std::string r) { reason_ = std::move(r); }
  // Forgets status, reason and headers (before a new exchange).
  void clear() {
    status_ = 0;
    reason_.clear();
    headers_.clear();
    major_ = 1;
    minor_ = 1;
  }

 private:
  int status_ = 0;
  std::string reason_;
};

}  // namespace corvanta
