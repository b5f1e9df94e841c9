// The http(s):// backend: a pool of the storage service. A written object
// streams over libcurl as a chunked PUT from a transfer thread fed through a
// Byte_Pipe. A read takes a HEAD for the size, then GETs on connections of
// their own (host/http/http_connection.h), the body received straight into
// the backend's buffers: one GET read on the caller's thread, or, on a
// machine with cores to spare and a service that takes ranges, ranged GETs
// on two connections at once, each on a transfer thread (each window checked
// against the range asked for; CORVANTA_STORAGE_READ_STREAMS, 1 to 4, sets
// the number). Small requests (pool check, HEAD, DELETE) and writes go on
// one libcurl handle. The options' headers (the access key) go with every
// request and never reach a log. Contract: client_io_backend.h.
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
