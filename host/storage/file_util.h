// Small file-system helpers shared by the storage client and service.
#pragma once

#include <string>

namespace corvanta {

// Creates dir and its missing parents (mode 0755); false with a reason.
bool make_dirs(const std::string& dir, std::string* error = nullptr);
// Flushes a directory's entries (after a rename or unlink) to stable storage.
bool fsync_dir(const std::string& dir);

}  // namespace corvanta
