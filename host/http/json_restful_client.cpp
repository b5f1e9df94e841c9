/*
 * A JSON client for REST endpoints, built on one libcurl easy handle that the object keeps between
 * calls so its connection can be reused. reset() fixes the endpoint and builds the base URL, and
 * it must succeed before any request is sent. Each verb method calls send(). send() resets the
 * handle's options, builds the URL and the header list, writes the body as JSON, and runs the
 * exchange. It tries again on network failures until retry_seconds_ has passed, then reads the
 * answer as JSON. read_header fills the caller's HTTP_Response, and write_body collects the answer
 * body in recv_buf_. Each call reuses the object's url_, send_buf_ and recv_buf_, and both buffers
 * are wiped before send() returns.
 */
#include "host/http/json_restful_client.h"

#include "host/exponential_backoff_iterator.h"
#include "host/log.h"
#include "json/read_write.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace corvanta {

namespace {

// The read position in a chunked upload. send() sets offset back to 0 before each try, so a retry
// sends the body again from its first byte.
struct Upload {
  const std::string* data;
  size_t offset;
};

// Copies as much as both the remaining body and libcurl's buffer allow. With a 10-byte body and a
// 4-byte room, the calls return 4, 4, 2 and then 0, and the 0 ends the upload.
size_t read_body(char* buf, size_t size, size_t n, void* user) {
  Upload* up = static_cast<Upload*>(user);
  size_t room = size * n;
  size_t left = up->data->size() - up->offset;
  size_t k = left < room ? left : room;
  memcpy(buf, up->data->data() + up->offset, k);
  up->offset += k;
  return k;
}

// Must return the full byte count, because any other value makes libcurl abort the transfer.
size_t write_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Header lines reach read_header with their CRLF still attached, so trailing CR and LF are
// stripped along with spaces and tabs.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Status lines start a new header block (after a 100 Continue, only the final
// block stays); other lines are "Name: value".
size_t read_header(char* data, size_t size, size_t n, void* user) {
  HTTP_Response* rsp = static_cast<HTTP_Response*>(user);
  // libcurl calls this once for each header line: the status line, every header, and the blank
  // line that ends a block.
  std::string_view line = trim(std::string_view(data, size * n));
  if (line.size() > 5 && line.compare(0, 5, "HTTP/") == 0) {
    rsp->clear();
    int major = 1, minor = 1;
    // Reads only single-digit versions. "HTTP/1.1 200 OK" gives 1.1, and "HTTP/2 204" gives 2.0
    // because a space follows the major digit.
    if (line.size() > 5 && line[5] >= '0' && line[5] <= '9') major = line[5] - '0';
    if (line.size() > 7 && line[6] == '.' && line[7] >= '0' && line[7] <= '9')
      minor = line[7] - '0';
    else if (line.size() > 6 && line[6] == ' ')
      minor = 0;
    rsp->version(major, minor);
    // The status is the run of digits after the first space, 0 if there are none. "HTTP/1.1 404
    // Not Found" gives status 404 and reason "Not Found".
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      int status = 0;
      size_t i = 0;
      for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i)
        status = status * 10 + (rest[i] - '0');
      rsp->status(status);
      rsp->reason(std::string(trim(rest.substr(i))));
    }
  } else if (!line.empty()) {
    // A line with no colon, or one that starts with a colon, is dropped, as is the blank line that
    // ends a block.
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0)
      rsp->set_header(std::string(trim(line.substr(0, colon))),
                      std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

// Appends "Name: value" to a header list. The line is built in a secure
// string: values may be session cookies or access keys.
curl_slist* append_header(curl_slist* list, std::string_view name, std::string_view value) {
  json_spirit::Secure_String line;
  line.append(name.data(), name.size());
  line.append(": ", 2);
  line.append(value.data(), value.size());
  // curl_slist_append copies the line into the list, so the secure string may be freed here;
  // send() wipes the copies before it frees the list.
  return curl_slist_append(list, line.c_str());
}

// Longest pause between two tries: 2^3 - 1 = 7 seconds.
constexpr unsigned RETRY_PAUSE_CAP = 3;

// Every method except POST and PATCH counts, so GET, PUT, DELETE and HEAD may be sent a second
// time.
bool idempotent(int method) {
  return method != HTTP_Request::HTTP_POST && method != HTTP_Request::HTTP_PATCH;
}

// Whether a failed try may be made again: failures of the network, never of
// TLS or of the request itself; after the request went out, only when
// sending it twice does no harm.
bool retryable(CURL* c, CURLcode rc, int method) {
  // Only connection, resolution, timeout and send/receive failures count; TLS and protocol errors
  // end the call at once.
  bool transient = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                   rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_SEND_ERROR ||
                   rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING;
  if (!transient) return false;
  long sent = 0;
  // A request size of 0 means nothing went out. That lets even a POST be tried again, for example
  // after a refused connect.
  curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &sent);
  return sent == 0 || idempotent(method);
}

}  // namespace

// curl_easy_init may return null; reset() and send() check curl_ before they use it.
JSON_RESTful_Client::JSON_RESTful_Client(bool keep_alive) : keep_alive_(keep_alive) {
  curl_init_once();
  curl_ = curl_easy_init();
}

JSON_RESTful_Client::~JSON_RESTful_Client() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

// The handle is replaced only when host, port or TLS changes, so calling reset() again with the
// same endpoint keeps the pooled connection. If making the new handle fails, the call returns
// false, curl_ stays null, and the old endpoint is still stored.
bool JSON_RESTful_Client::reset(const std::string& host, uint16_t port, bool ssl) {
  if (host.empty() || port == 0) {
    VLOG_ERROR("Failed to set the endpoint of the REST client, details: %s.\n",
               host.empty() ? "empty host" : "port 0");
    return false;
  }
  if (!curl_) {
    VLOG_ERROR("Failed to set the endpoint of the REST client, details: %s.\n",
               "libcurl could not make a handle");
    return false;
  }
  if (host != host_ || port != port_ || ssl != ssl_) {
    // A fresh handle drops the connection to the previous endpoint.
    curl_easy_cleanup(static_cast<CURL*>(curl_));
    curl_ = curl_easy_init();
    if (!curl_) return false;
  }
  host_ = host;
  port_ = port;
  ssl_ = ssl;
  bool v6 = host.find(':') != std::string::npos && host.front() != '[';
  base_url_ = std::string(ssl ? "https://" : "http://") + (v6 ? "[" + host + "]" : host) + ":" +
              std::to_string(port);
  return true;
}

// Names are compared without case. An empty value removes the header, an existing one keeps its
// place with the new value, and a new one is added at the end.
void JSON_RESTful_Client::default_header(const std::string& name,
                                         const json_spirit::Secure_String& value) {
  auto it = std::find_if(default_headers_.begin(), default_headers_.end(), [&](const auto& h) {
    return strcasecmp(h.first.c_str(), name.c_str()) == 0;
  });
  if (value.empty()) {
    if (it != default_headers_.end()) default_headers_.erase(it);
  } else if (it != default_headers_.end()) {
    it->second = value;
  } else {
    default_headers_.emplace_back(name, value);
  }
}

// explicit_bzero clears the bytes in a way the compiler cannot drop. A receive buffer larger than
// 1 MiB is released through the swap, so a large answer does not keep its memory; smaller buffers
// keep their capacity.
void JSON_RESTful_Client::wipe_buffers() {
  if (!send_buf_.empty()) explicit_bzero(&send_buf_[0], send_buf_.size());
  if (!recv_buf_.empty()) explicit_bzero(&recv_buf_[0], recv_buf_.size());
  send_buf_.clear();
  recv_buf_.clear();
  if (recv_buf_.capacity() > (1u << 20)) std::string().swap(recv_buf_);
}

// Each verb passes its method to send(). get() and the first del() send no body.
bool JSON_RESTful_Client::get(const HTTP_Request& req, HTTP_Response& rsp,
                              json_spirit::Value* result) {
  return send(HTTP_Request::HTTP_GET, req, nullptr, rsp, result);
}

bool JSON_RESTful_Client::post(const HTTP_Request& req, const json_spirit::Value& body,
                               HTTP_Response& rsp, json_spirit::Value* result) {
  return send(HTTP_Request::HTTP_POST, req, &body, rsp, result);
}

bool JSON_RESTful_Client::put(const HTTP_Request& req, const json_spirit::Value& body,
                              HTTP_Response& rsp, json_spirit::Value* result) {
  return send(HTTP_Request::HTTP_PUT, req, &body, rsp, result);
}

bool JSON_RESTful_Client::patch(const HTTP_Request& req, const json_spirit::Value& body,
                                HTTP_Response& rsp, json_spirit::Value* result) {
  return send(HTTP_Request::HTTP_PATCH, req, &body, rsp, result);
}

bool JSON_RESTful_Client::del(const HTTP_Request& req, HTTP_Response& rsp,
                              json_spirit::Value* result) {
  return send(HTTP_Request::HTTP_DELETE, req, nullptr, rsp, result);
}

bool JSON_RESTful_Client::del(const HTTP_Request& req, const json_spirit::Value& body,
                              HTTP_Response& rsp, json_spirit::Value* result) {
  return send(HTTP_Request::HTTP_DELETE, req, &body, rsp, result);
}

// Returns true only when the transport succeeded, the status is 2xx, and, if result was asked for
// and a body came back, that body is valid JSON.
bool JSON_RESTful_Client::send(int method, const HTTP_Request& req, const json_spirit::Value* body,
                               HTTP_Response& rsp, json_spirit::Value* result) {
  rsp.clear();
  if (result) *result = json_spirit::Value();
  timed_out_ = false;
  const char* name = HTTP_Request::method_name(method);
  if (!*name) {
    error_ = "unknown method";
    if (!quiet_)
      VLOG_ERROR("Failed to send request to %s, details: method %d not supported.\n",
                 req.path().c_str(), method);
    return false;
  }
  if (!curl_ || base_url_.empty()) {
    error_ = "no endpoint";
    if (!quiet_)
      VLOG_ERROR("Failed to send %s %s, details: the client has no endpoint.\n", name,
                 req.path().c_str());
    return false;
  }
  CURL* c = static_cast<CURL*>(curl_);
  // Reset options only; the open connection stays for reuse.
  curl_easy_reset(c);
  // libcurl writes its error text here during curl_easy_perform, and each try clears it first.
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = 0;
  url_.assign(base_url_);
  if (req.path().empty() || req.path()[0] != '/') url_ += '/';
  url_ += req.path();
  if (!req.query_string().empty()) {
    url_ += '?';
    url_ += req.query_string();
  }
  curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  // Without keep-alive, every exchange closes its connection.
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, keep_alive_ ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms_);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms_);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, so a 3xx comes back to the caller as its status.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (ssl_) tls_.apply(curl_, host_, port_);

  recv_buf_.clear();
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &recv_buf_);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, read_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &rsp);

  struct curl_slist* headers = nullptr;
  bool has_content_type = false;
  // A header the request sets itself takes the place of a default header of the same name.
  for (auto& h : default_headers_)
    if (!req.header(h.first)) headers = append_header(headers, h.first, h.second.view());
  for (auto& h : req.headers()) {
    // Framing headers are libcurl's business.
    if (strcasecmp(h.first.c_str(), "Content-Length") == 0 ||
        strcasecmp(h.first.c_str(), "Transfer-Encoding") == 0)
      continue;
    if (strcasecmp(h.first.c_str(), "Content-Type") == 0) has_content_type = true;
    headers = append_header(headers, h.first, h.second);
  }
  if (!req.header(HTTP_Message::ACCEPT))
    headers = curl_slist_append(headers, "Accept: application/json");
  // "Expect:" with no value keeps libcurl from sending "Expect: 100-continue" and waiting for an
  // interim answer.
  headers = curl_slist_append(headers, "Expect:");

  Upload upload{&send_buf_, 0};
  send_buf_.clear();
  if (body) {
    json_spirit::write(*body, send_buf_);
    if (!has_content_type) headers = curl_slist_append(headers, "Content-Type: application/json");
    // The body goes out as a POST. For PUT, PATCH or DELETE, CURLOPT_CUSTOMREQUEST changes the
    // method name and keeps the body.
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    if (req.chunked_transfer_encoding()) {
      headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
      curl_easy_setopt(c, CURLOPT_READFUNCTION, read_body);
      curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    } else {
      // libcurl does not copy POSTFIELDS, so send_buf_ must stay unchanged until the loop ends.
      // Every retry sends the same bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, send_buf_.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(send_buf_.size()));
    }
    if (method != HTTP_Request::HTTP_POST) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, name);
  } else if (method == HTTP_Request::HTTP_POST || method == HTTP_Request::HTTP_PUT ||
             method == HTTP_Request::HTTP_PATCH) {
    // No body: an explicit empty one ("Content-Length: 0").
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    if (method != HTTP_Request::HTTP_POST) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, name);
  } else if (method == HTTP_Request::HTTP_HEAD) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != HTTP_Request::HTTP_GET) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, name);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  using Clock = std::chrono::steady_clock;
  // The deadline is fixed before the first try, so time spent on tries and pauses all counts
  // against retry_seconds_.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(retry_seconds_);
  Exponential_Backoff_Iterator pause(1, UINT64_MAX, RETRY_PAUSE_CAP, false), end;
  unsigned tries = 0;
  CURLcode rc;
  for (;;) {
    ++exchanges_;
    ++tries;
    upload.offset = 0;
    recv_buf_.clear();
    rsp.clear();
    errbuf[0] = 0;
    rc = curl_easy_perform(c);
    // The loop stops on success, when retrying is off (retry_seconds_ 0), on a failure that cannot
    // be retried, or when the backoff runs out.
    if (rc == CURLE_OK || retry_seconds_ == 0 || !retryable(c, rc, method) || ++pause == end) break;
    Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    if (tries == 1)
      VLOG_WARNING("Cannot send %s %s to %s:%u (%s); trying again for up to %d s.\n", name,
                   req.path().c_str(), host_.c_str(), static_cast<unsigned>(port_),
                   errbuf[0] ? errbuf : curl_easy_strerror(rc), retry_seconds_);
    // The pause is cut short when less time than the backoff step is left before the deadline.
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::seconds(*pause), left));
    // The last tries may not run far past the retry time.
    long left_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    // The connect timeout never falls below one second. With 300 ms left it is 1000 ms. With 20 s
    // left and connect_timeout_ms_ at 5000 it stays 5000 ms.
    left_ms = std::max(left_ms, 1000L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     connect_timeout_ms_ > 0 ? std::min(connect_timeout_ms_, left_ms) : left_ms);
  }
  // The list holds copies of header lines that may carry cookies or keys, so they are wiped before
  // being freed.
  for (curl_slist* h = headers; h; h = h->next) explicit_bzero(h->data, strlen(h->data));
  curl_slist_free_all(headers);
  // Only the setup of this call may point at the error buffer.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    wipe_buffers();
    // Trailing newlines and dots are removed because the log lines add their own. "Connection
    // refused.\n" becomes "Connection refused".
    error_ = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    while (!error_.empty() && (error_.back() == '\n' || error_.back() == '.')) error_.pop_back();
    // Only libcurl's overall timeout sets timed_out_; a connect failure does not.
    timed_out_ = rc == CURLE_OPERATION_TIMEDOUT;
    rsp.clear();
    if (quiet_) return false;  // the caller logs
    if (tries > 1)
      VLOG_ERROR("Failed to send %s %s to %s:%u after %u tries, details: %s.\n", name,
                 req.path().c_str(), host_.c_str(), static_cast<unsigned>(port_), tries,
                 error_.c_str());
    else
      VLOG_ERROR("Failed to send %s %s to %s:%u, details: %s.\n", name, req.path().c_str(),
                 host_.c_str(), static_cast<unsigned>(port_), error_.c_str());
    return false;
  }
  error_.clear();
  long status = 0;
  // The status is read from libcurl, and it replaces the one read_header parsed.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  rsp.status(static_cast<int>(status));
  bool ok = status >= 200 && status <= 299;
  if (result && !recv_buf_.empty()) {
    // A body is parsed whatever the status, so a non-2xx answer still returns false but may leave
    // its JSON error body in result. Unparsable text clears result, and only a 2xx answer is then
    // turned into a failure; error_ stays empty for other statuses.
    if (!json_spirit::read(recv_buf_, *result)) {
      *result = json_spirit::Value();
      if (ok) {
        // Not logged here: a caller that does not read the body takes the
        // answer as a success, the others report it. The text is never
        // kept: a body may carry a session id or a secret.
        error_ = "the answer is not JSON (" + std::to_string(recv_buf_.size()) + " bytes)";
        ok = false;
      }
    }
  }
  // Bodies may carry passwords or session ids: wipe them before the buffers
  // are reused or freed.
  wipe_buffers();
  return ok;
}

}  // namespace corvanta
