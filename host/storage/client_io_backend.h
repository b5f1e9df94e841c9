// Client_IO_Ex::Backend: the transport under one Client_IO_Ex, one per pool
// address kind (file_backend.h, http_backend.h).
//
// Client_IO_Ex has already normalised every path it passes (relative, inside
// the pool, its prefix applied) and checked the mode and order of calls, so a
// backend only moves bytes. At most one object is open at a time. Calls that
// fail return false (or -1) with a reason for the user in err. A written
// object becomes visible under its name only through close_write();
// abort() drops the open object (a write leaves nothing under its name) and
// is safe when none is open; the destructor aborts. Called from one thread;
// a backend may run a transfer thread of its own behind these calls.
#pragma once

#include "host/storage/client_io.h"

#include <cstdint>
#include <string>
#include <vector>

namespace corvanta {

class Client_IO_Ex::Backend {
 public:
  virtual ~Backend() = default;
  // Whether the pool answers (a file pool's directory is made on first use).
  virtual bool check(std::string& err) = 0;
  virtual bool open_write(const std::string& rel, std::string& err) = 0;
  // size receives the object's size.
  virtual bool open_read(const std::string& rel, uint64_t& size, std::string& err) = 0;
  virtual bool write(const void* p, size_t n, std::string& err) = 0;
  // Writes the first n bytes of buf; may keep buf's storage and hand back
  // another buffer of the same size.
  virtual bool write_swap(std::vector<char>& buf, size_t n, std::string& err) {
    return write(buf.data(), n, err);
  }
  // The size of the writes the backend takes best, 0 for no preference (a
  // backend that buffers on its own takes small writes as well as large).
  virtual size_t write_size() const { return 0; }
  // Bytes read, 0 at the end, -1 on failure.
  virtual int64_t read(void* p, size_t n, std::string& err) = 0;
  // Points p at up to n next bytes held by the backend (valid until the
  // next read); 0 at the end, -1 on failure.
  virtual int64_t read_view(const char** p, size_t n, std::string& err) = 0;
  // Makes the written object durable and visible; stored receives its size.
  virtual bool close_write(uint64_t& stored, std::string& err) = 0;
  virtual void close_read() = 0;
  virtual void abort() = 0;
  // Removing an absent object succeeds.
  virtual bool remove(const std::string& rel, std::string& err) = 0;
  virtual bool stat(const std::string& rel, uint64_t& size, std::string& err) = 0;

  uint64_t written = 0;    // bytes written to the object open for writing
  uint64_t read_size = 0;  // size of the object open for reading
};

}  // namespace corvanta
