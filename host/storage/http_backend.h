// The http(s):// backend: a pool of the storage service. Object bodies stream
// over libcurl in both directions through a transfer thread and a Byte_Pipe
// (a chunked PUT, a GET after a HEAD for the size); small requests (pool
// check, HEAD, DELETE) go on the same handle. The options' headers (the access
// key) go with every request and never reach a log. Contract:
// client_io_backend.h.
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
