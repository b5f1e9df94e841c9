// Directory helpers of the host, shared by the framework, the storage client
// and the storage service. Neither logs: callers report failures their way.
// Thread-safe.
#pragma once

#include <string>
#include <vector>

namespace corvanta {

// Creates path and its missing parents with mode (less the umask). True when
// path is a directory afterwards (also when it already was, and for ""). On
// failure errno tells why and error, when given, names the directory.
// created, when given, gets the directories this call made, parents first
// (also those made before a failure).
bool make_dirs(const std::string& path, unsigned mode = 0755, std::string* error = nullptr,
               std::vector<std::string>* created = nullptr);

// True when path names a directory (following links).
bool is_dir(const std::string& path);

// Flushes a directory's entries (after a rename or unlink) to stable storage.
bool fsync_dir(const std::string& dir);

}  // namespace corvanta
