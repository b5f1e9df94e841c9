// The file:// backend: a pool that is a directory of this machine, written
// directly by the client. Objects are files below the directory, written
// through Durable_File as streamed files (direct I/O behind the caller; mode
// 0600; parent directories 0755 made on demand)
// and read with read-ahead hints. Contract: client_io_backend.h.
#pragma once

#include "host/storage/client_io_backend.h"

#include <memory>
#include <string>

namespace corvanta {

// dir: the pool's absolute directory, without a trailing slash.
std::unique_ptr<Client_IO_Ex::Backend> make_file_backend(const std::string& dir);

}  // namespace corvanta
