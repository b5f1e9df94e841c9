#include "host/storage/websocket_options.h"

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
    std::string h;
    uint16_t p = 0;
    bool s = false;
    if (parse(env, h, p, s)) {
      host_ = h;
      port_ = p;
      ssl_ = s;
    } else {
      VLOG_WARNING("Ignoring CORVANTA_BACKUPD='%s': expected host:port.\n", env);
    }
  }
}

bool WebSocket_Options::parse(const std::string& text, std::string& host, uint16_t& port,
                              bool& ssl) {
  std::string t = text;
  ssl = false;
  if (t.compare(0, 8, "https://") == 0) {
    ssl = true;
    t = t.substr(8);
  } else if (t.compare(0, 7, "http://") == 0) {
    t = t.substr(7);
  }
  while (!t.empty() && t.back() == '/') t.pop_back();
  size_t colon = t.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= t.size()) return false;
  char* end = nullptr;
  unsigned long p = std::strtoul(t.c_str() + colon + 1, &end, 10);
  if (*end || p == 0 || p > 65535) return false;
  host = t.substr(0, colon);
  port = static_cast<uint16_t>(p);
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
  return std::string(ssl_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_);
}

}  // namespace corvanta
