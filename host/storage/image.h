// The block image: how one chunk of a disk is stored as one object.
//
// Layout (all integers little-endian):
//   superblock, 128 bytes:
//     0 magic "CVBIMG1\n", 8 version (1), 12 superblock size (128),
//     16 sector size, 20 data block size, 24 set uuid (16 bytes),
//     40 second uuid (16 bytes), 56 compression method, 60 flags,
//     64 extra length, 68..123 zero, 124 CRC-32C of bytes 0..123;
//   extra bytes (extra length of them) and their CRC-32C, when extra length > 0;
//   records, each a 48-byte header:
//     0 magic "CVRC", 4 type (1 data, 2 hole, 3 end), 5 compression of the
//     payload (0 none, 2 lz4, 3 zstd), 6..7 zero, 8 disk offset,
//     16 raw length (disk bytes), 24 payload length, 28 CRC-32C of the raw
//     bytes, 32 record number (0, 1, 2, ...), 40 zero,
//     44 CRC-32C of header bytes 0..43;
//   followed by the payload (data records only).
//   A hole record stands for raw length zero bytes (all-zero data blocks are
//   never stored). The last record is the end record: its disk offset is 0,
//   raw length the sum of all records' raw lengths and record number the
//   count of records before it. Nothing follows it.
// A data record covers at most RECORD_MAX bytes of disk; each is compressed
// on its own (kept raw when compression does not make it smaller).
//
// The reader checks every CRC, the record numbering, the payload sizes and
// the end record before it hands out a byte, so a damaged, truncated or
// extended object fails loudly with its path and the byte offset.
//
// Image_Block_Writer and Image_Block_Reader work on one open Client_IO_Ex;
// each object belongs to one thread.
#pragma once

#include "host/storage/client_io.h"
#include "host/storage/compression.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velo {

// Encodes the image format into a byte sink (emit()).
class Image_Writer {
 public:
  static constexpr uint32_t VERSION = 1;
  static constexpr size_t SUPERBLOCK_SIZE = 128;
  static constexpr size_t RECORD_HEADER_SIZE = 48;
  static constexpr size_t RECORD_MAX = 1 << 20;
  enum Record_Type { RECORD_DATA = 1, RECORD_HOLE = 2, RECORD_END = 3 };

  Image_Writer();
  virtual ~Image_Writer();
  Image_Writer(const Image_Writer&) = delete;
  Image_Writer& operator=(const Image_Writer&) = delete;

  // sector_size: a power of two >= 512; data_block_size: a multiple of it,
  // at most RECORD_MAX; version: VERSION; flags: stored as given.
  bool init(uint32_t sector_size, uint32_t data_block_size, uint32_t version, uint32_t flags);
  // Writes the superblock; uuids are 16 raw bytes (null = zeros).
  bool write_superblock(const void* set_uuid, const void* second_uuid, uint32_t flags,
                        const void* extra, size_t extra_len);
  // Text of the last failure of the format layer.
  const std::string& error() const { return error_; }
  uint64_t records() const { return records_; }

 protected:
  // Sends bytes to the object.
  virtual bool emit(const void* data, size_t n) = 0;
  // The size of the output buffer the bytes are gathered in before they are
  // sent (at least a whole record of RECORD_MAX is gathered).
  virtual size_t out_buffer_size() const;
  // Sends the first n bytes of buf; may swap buf for another buffer of the
  // same size (to hand the bytes on without copying them).
  virtual bool emit_buffer(std::vector<char>& buf, size_t n) { return emit(buf.data(), n); }
  // Encodes disk bytes at offset: zero data blocks become holes, the rest
  // data records (compressed with method/level).
  bool put_data(const char* data, size_t n, uint64_t offset);
  bool put_end();
  bool flush();
  bool fail(const std::string& text);
  void set_compression(int method, int level) {
    method_ = method;
    level_ = level;
  }
  bool superblock_written() const { return superblock_written_; }
  bool ended() const { return ended_; }

 private:
  bool put_record(int type, const char* data, size_t n, uint64_t offset);
  bool put_raw_record(const char* data, size_t n, uint64_t offset);
  void record_header(char* h, int type, int method, uint64_t offset, uint64_t raw,
                     size_t payload_len, uint32_t crc) const;
  bool put_bytes(const void* data, size_t n);

  uint32_t sector_size_ = 0, block_size_ = 0, flags_ = 0;
  bool inited_ = false, superblock_written_ = false, ended_ = false;
  int method_ = corvanta::COMPR_NONE, level_ = 0;
  uint64_t records_ = 0, raw_total_ = 0;
  std::vector<char> out_;
  size_t out_size_ = 0;  // the output buffer's size, chosen at init
  size_t out_len_ = 0;
  std::vector<char> cbuf_;
  corvanta::Codec codec_;
  std::string error_;
};

}  // namespace velo

namespace corvanta {

// Writes disk extents as a block image into an object open for writing. The
// compression method and level come from the connection's options.
class Image_Block_Writer : public velo::Image_Writer {
 public:
  // reader(&data, n, offset): point data at up to n bytes of the disk at
  // offset and return how many (at least 1), or -1 on failure.
  using Reader = std::function<int64_t(const char** data, size_t n, uint64_t offset)>;
  // progress(bytes): called after each piece; false stops the write.
  using Progress = std::function<bool(uint64_t bytes)>;

  explicit Image_Block_Writer(Client_IO_Ex& io);

  void add_block(uint64_t offset, uint64_t length);
  template <class Blocks>
  void add_blocks(const Blocks& blocks) {
    for (const auto& b : blocks) add_block(b.offset, b.length);
  }
  // Writes every queued extent, then the end record: the image is complete
  // when this returns true (close the connection to make it durable).
  bool write_blocks(const Progress& progress, const Reader& reader);

  // Largest piece asked of the reader at once.
  static constexpr size_t PULL_MAX = 64 << 20;

 protected:
  bool emit(const void* data, size_t n) override;
  bool emit_buffer(std::vector<char>& buf, size_t n) override;
  size_t out_buffer_size() const override;

 private:
  Client_IO_Ex& io_;
  std::vector<std::pair<uint64_t, uint64_t>> queue_;
};

// Reads a block image back.
class Image_Block_Reader {
 public:
  // consumer(data, length, disk offset): false stops the read.
  using Consumer = std::function<bool(const char* data, size_t length, uint64_t offset)>;
  // hole(length, disk offset) is offered each hole whole: 1 when it took
  // it, 0 to have its zero bytes handed to the consumer instead, -1 to stop
  // the read.
  using Hole_Consumer = std::function<int(uint64_t length, uint64_t offset)>;

  Image_Block_Reader() = default;

  // Reads the object open on io from start to end, verifying it, and hands
  // out every stored extent (holes as zero bytes) in pieces that never cross
  // a multiple of alignment (0 = no limit), offering holes to hole first
  // when given. False on any damage (the error is logged and left in
  // io.error() and error()) or when a consumer stops.
  bool read_blocks_align(Client_IO_Ex& io, const Consumer& consumer, size_t alignment,
                         const Hole_Consumer& hole = Hole_Consumer());

  // Superblock fields of the last image read.
  uint32_t sector_size() const { return sector_size_; }
  uint32_t block_size() const { return block_size_; }
  int compression() const { return compression_; }
  const uint8_t* set_uuid() const { return set_uuid_; }
  const uint8_t* second_uuid() const { return second_uuid_; }
  uint64_t disk_bytes() const { return disk_bytes_; }
  const std::string& error() const { return error_; }
  // Byte offset in the object of the last damage found.
  uint64_t error_offset() const { return error_at_; }
  bool consumer_stopped() const { return stopped_; }

 private:
  struct Piece {
    const char* data = nullptr;
    size_t size = 0;
  };

  bool fail(Client_IO_Ex& io, uint64_t at, const std::string& text);
  const char* take(Client_IO_Ex& io, size_t n, uint64_t& pos, const char* what);
  bool take_split(Client_IO_Ex& io, size_t n, uint64_t& pos, const char* what, Piece& first,
                  Piece& second);

  uint32_t sector_size_ = 0, block_size_ = 0;
  int compression_ = 0;
  uint8_t set_uuid_[16] = {}, second_uuid_[16] = {};
  uint64_t disk_bytes_ = 0, error_at_ = 0;
  bool stopped_ = false;
  std::string error_;
  const char* view_ = nullptr;
  size_t view_len_ = 0;
  std::vector<char> stage_;
};

}  // namespace corvanta
