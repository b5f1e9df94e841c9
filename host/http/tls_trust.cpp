/*
 * Sets a libcurl handle's certificate checks from a Tls_Trust and picks its CA file;
 * curl_init_once runs libcurl's global set-up at most once per process.
 */
#include "host/http/tls_trust.h"

#include "host/log.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace corvanta {

namespace {

std::once_flag curl_once;

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Host names become file names only when they are plain names or addresses.
bool safe_file_name(const std::string& s) {
  // A leading dot and any slash are refused, so "<host>.pem" stays inside the directory; e.g.
  // "../x" fails.
  if (s.empty() || s[0] == '.') return false;
  for (char c : s)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ':'))
      return false;
  return true;
}

bool verify_from_environment() {
  const char* v = getenv("CORVANTA_TLS_VERIFY");
  // Only "0", or "false" or "no" in any case, turn checking off.
  return !(v && (strcmp(v, "0") == 0 || strcasecmp(v, "false") == 0 || strcasecmp(v, "no") == 0));
}

}  // namespace

void curl_init_once() {
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool Tls_Trust::apply(void* curl, const std::string& host, uint16_t port) {
  CURL* c = static_cast<CURL*>(curl);
  // A negative verify defers to the environment.
  bool on = verify >= 0 ? verify == 1 : verify_from_environment();
  if (!on) {
    if (!warned_insecure) {
      VLOG_WARNING("TLS certificate verification is off for %s:%u.\n", host.c_str(),
                   static_cast<unsigned>(port));
      warned_insecure = true;
    }
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    return false;
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 makes libcurl match the certificate against the host name.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string ca = ca_file;
  if (ca.empty()) {
    const char* dir = getenv("CORVANTA_TLS_CA_DIR");
    if (dir && *dir && safe_file_name(host)) {
      std::string candidate = std::string(dir) + "/" + host + ".pem";
      if (file_exists(candidate)) ca = candidate;
    }
  }
  if (ca.empty()) {
    const char* file = getenv("CORVANTA_TLS_CA_FILE");
    if (file && *file) ca = file;
  }
  // Without a CA file, libcurl's default store stays in use.
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  return true;
}

}  // namespace corvanta
