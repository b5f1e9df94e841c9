// TLS trust of every HTTPS client of the host (libcurl handles): the CNware
// client, the storage service's JSON client and its object transfers.
//
// Certificate and host-name verification are on by default, against the
// system's CA store. To trust a private CA, in order of precedence:
//   - an explicit CA file (Tls_Trust::ca_file);
//   - the directory named by CORVANTA_TLS_CA_DIR: the file "<host>.pem" in it,
//     when it exists, is the CA file for that host (one file per server);
//   - CORVANTA_TLS_CA_FILE: a PEM file of CAs trusted by every client.
// A CA file replaces the system store for that handle. Verification is
// skipped only when asked explicitly: verify = 0, or CORVANTA_TLS_VERIFY=0 in
// the environment; that is logged as a warning once per Tls_Trust.
//
// Also the one place that initialises libcurl (curl_init_once).
// Not synchronised: a Tls_Trust belongs to one client.
#pragma once

#include <cstdint>
#include <string>

namespace corvanta {

// Initialises libcurl once per process (safe from any thread).
void curl_init_once();

struct Tls_Trust {
  std::string ca_file;  // "" = from the environment, else the system store
  int verify = -1;      // -1 from the environment, 0 off, 1 on
  bool warned_insecure = false;

  // Sets the verification and CA options of a libcurl handle (CURL*) for a
  // connection to host:port. Returns whether verification is on.
  bool apply(void* curl, const std::string& host, uint16_t port);
};

}  // namespace corvanta
