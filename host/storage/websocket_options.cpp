/*
 * Holds the process-wide address of the storage service behind a mutex. The constructor seeds it
 * from CORVANTA_BACKUPD the first time instance() is called. The static parse is also used by the
 * storage client's reset_url.
 */
#include "host/storage/websocket_options.h"

#include "host/host_port.h"
#include "host/log.h"

#include <cstdlib>

namespace corvanta {

WebSocket_Options& WebSocket_Options::instance() {
  static WebSocket_Options opts;
  return opts;
}

WebSocket_Options::WebSocket_Options() {
  const char* env = std::getenv("CORVANTA_BACKUPD");
  if (env && *env) {
    std::string why;
    // By parse's contract a rejected value leaves the default members as they were, so a bad
    // variable only logs a warning.
    if (!parse(env, host_, port_, ssl_, &why))
      VLOG_WARNING("Ignoring CORVANTA_BACKUPD: %s.\n", why.c_str());
  }
}

bool WebSocket_Options::parse(const std::string& text, std::string& host, uint16_t& port, bool& ssl,
                              std::string* error) {
  std::string t = text;
  bool tls = false;
  size_t scheme = t.find("://");
  if (scheme != std::string::npos) {
    std::string name = t.substr(0, scheme);
    if (name != "http" && name != "https") {
      if (error) *error = "'" + text + "': the scheme must be http or https";
      return false;
    }
    tls = name == "https";
    t = t.substr(scheme + 3);
  }
  while (!t.empty() && t.back() == '/') t.pop_back();
  if (t.find('/') != std::string::npos) {
    if (error) *error = "'" + text + "': expected HOST:PORT without a path";
    return false;
  }
  if (!parse_host_port(t, host, port, error)) return false;
  ssl = tls;
  return true;
}

std::string WebSocket_Options::host() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return host_;
}
uint16_t WebSocket_Options::port() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_;
}
bool WebSocket_Options::ssl() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ssl_;
}
void WebSocket_Options::set(const std::string& host, uint16_t port, bool ssl) {
  std::lock_guard<std::mutex> lock(mutex_);
  host_ = host;
  port_ = port;
  ssl_ = ssl;
}
std::string WebSocket_Options::base_url() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::string(ssl_ ? "https://" : "http://") + format_host_port(host_, port_);
}

}  // namespace corvanta
