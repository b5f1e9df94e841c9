// The http(s):// backend: a pool of the storage service. Object bodies stream
// over libcurl in both directions through a transfer thread and a Byte_Pipe
// (a chunked PUT, a GET after a HEAD for the size); small requests (pool
// check, HEAD, DELETE) go on the same handle. The options' headers (the access
// key) go with every request and never reach a log. Contract:
// client_io_backend.h.
#pragma once

#include "host/storage/client_io_backend.h"

#include <memory>
#include <string>

namespace corvanta {

// base: "http(s)://host:port"; pool: the pool's uuid.
std::unique_ptr<Client_IO_Ex::Backend> make_http_backend(const std::string& base,
                                                         const std::string& pool,
                                                         const Client_IO_Base::Options& options);

}  // namespace corvanta
