// Client_IO_Writer: writes one chunk of a disk as a block image into the
// object open for writing on a storage connection. The chunk's extents are
// read through a caller's reader into a fixed buffer (never more than its
// size at once) and handed to the image block writer; a thread of the
// writer reads into one half of the buffer while the other half is stored,
// so the reader is called from that thread (one call at a time). One per chunk attempt,
// used by one thread; destroy it before closing the connection.
#pragma once

#include "host/storage/client_io.h"
#include "host/storage/image.h"
#include "module/velo/block.h"
#include "module/velo/buffer_traits.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace cnware {

class Client_IO_Writer {
 public:
  // progress(bytes) after each piece written; false stops the write.
  using Progress = std::function<bool(uint64_t bytes)>;
  // reader(buf, len, offset): reads len bytes of the disk at offset into
  // buf; the count read, or -1 on failure.
  using Reader = std::function<int64_t(char* buf, size_t len, uint64_t offset)>;
  // One read of a batch.
  struct Read_Piece {
    char* buf;
    size_t len;
    uint64_t offset;
  };
  // batch(pieces): reads every piece (for example all in flight at once);
  // false on any failure. Optional: small extents are then read as batches.
  using Batch_Reader = std::function<bool(const std::vector<Read_Piece>& pieces)>;

  // Maps a buffer of buffer_size bytes (a failed mapping is logged and makes
  // write() fail) and builds the image writer on io, which must outlive it.
  Client_IO_Writer(corvanta::Client_IO_Ex& io, size_t buffer_size);
  Client_IO_Writer(const Client_IO_Writer&) = delete;
  Client_IO_Writer& operator=(const Client_IO_Writer&) = delete;

  // Sets the image up (sector 512, the given data block size) and writes
  // its superblock with the 16-byte backup set uuid. False (logged) on failure.
  bool init_image(const uint8_t set_uuid[16], uint64_t data_block_size);
  // Writes the extents in order and ends the image. False (logged) when the
  // reader fails or delivers less than asked, progress says stop, the
  // connection fails, or there is no buffer.
  bool write(const Blocks& blocks, const Progress& progress, const Reader& reader,
             const Batch_Reader& batch = Batch_Reader());

 private:
  velo::mmap_buffer buffer_;
  corvanta::Client_IO_Ex& io_;
  corvanta::Image_Block_Writer writer_;
};

}  // namespace cnware
