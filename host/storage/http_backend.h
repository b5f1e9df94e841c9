// The http(s):// backend: a pool of the storage service. Object bodies stream
// over libcurl in both directions through transfer threads and Byte_Pipes: a
// chunked PUT; a HEAD for the size, then one GET, or on a machine with cores
// to spare ranged GETs on two connections at once (each window checked
// against the range asked for; CORVANTA_STORAGE_READ_STREAMS, 1 to 4, sets
// the number). Small requests (pool check, HEAD, DELETE) go on the first
// handle. The options' headers (the access key) go with every request and
// never reach a log. Contract: client_io_backend.h.
#pragma once

#include "host/storage/client_io_backend.h"

#include <cstdint>
#include <memory>
#include <string>

namespace corvanta {

// base: "http(s)://host:port" (host, port and ssl read from it); pool: the
// pool's uuid. https verifies the service with the trust rules of
// host/http/tls_trust.h (options.ca_file first).
std::unique_ptr<Client_IO_Ex::Backend> make_http_backend(const std::string& base,
                                                         const std::string& host, uint16_t port,
                                                         bool ssl, const std::string& pool,
                                                         const Client_IO_Base::Options& options);

}  // namespace corvanta
