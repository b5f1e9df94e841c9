/*
 * Encodes disk bytes into the block image format and decodes them back. Image_Writer gathers the
 * superblock, data and hole records and the end record in one output buffer, and sends each full
 * buffer through emit_buffer or emit. Image_Block_Writer pulls queued disk extents from a reader
 * callback, feeds them to put_data and sends the bytes through its Client_IO_Ex.
 * Image_Block_Reader pulls the object through read_view windows and checks every CRC, the record
 * numbering and the end record. It hands each record's bytes to a consumer only after that record
 * has been checked. A writer must be called in order: init, write_superblock, then write_blocks,
 * which ends with put_end.
 */
#include "host/storage/image.h"

#include "host/log.h"
#include "host/storage/crc32c.h"

#include <algorithm>
#include <cstring>

namespace velo {

// The reader compares the object's first 8 bytes with this, and each record header's first 4 bytes
// with RECORD_MAGIC.
const char SUPER_MAGIC[8] = {'C', 'V', 'B', 'I', 'M', 'G', '1', '\n'};
const char RECORD_MAGIC[4] = {'C', 'V', 'R', 'C'};

namespace {

// Default output buffer of 4 MiB; init raises whatever size is chosen to at least one full record
// plus its header.
constexpr size_t OUT_BUFFER = 4 << 20;

// Little-endian: the least significant byte goes first, so 0x01020304 is stored as 04 03 02 01;
// rd32 and rd64 below undo it.
void put32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void put64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

// A buffer is all zero when its first byte is zero and every byte equals the one after it. For
// {0,0,5}, comparing {0,0} with {0,5} differs, so the result is false.
bool all_zero(const char* p, size_t n) {
  if (n == 0) return true;
  if (p[0] != 0) return false;
  return std::memcmp(p, p + 1, n - 1) == 0;
}

// v & (v - 1) clears the lowest set bit, so only a single set bit leaves zero; for 512, 0x200 &
// 0x1FF = 0. Zero itself is rejected.
bool power_of_two(uint32_t v) {
  return v && !(v & (v - 1));
}

}  // namespace

Image_Writer::Image_Writer() = default;
Image_Writer::~Image_Writer() = default;

size_t Image_Writer::out_buffer_size() const {
  return OUT_BUFFER;
}

// Keeps the text for error() and returns false, so callers can write return fail(...).
bool Image_Writer::fail(const std::string& text) {
  error_ = text;
  return false;
}

bool Image_Writer::init(uint32_t sector_size, uint32_t data_block_size, uint32_t version,
                        uint32_t flags) {
  if (version != VERSION) return fail("unsupported image version " + std::to_string(version));
  if (sector_size < 512 || !power_of_two(sector_size))
    return fail("invalid sector size " + std::to_string(sector_size));
  if (data_block_size < sector_size || data_block_size % sector_size ||
      data_block_size > RECORD_MAX)
    return fail("invalid data block size " + std::to_string(data_block_size));
  sector_size_ = sector_size;
  block_size_ = data_block_size;
  flags_ = flags;
  // Calls the virtual out_buffer_size from init, not the constructor, so a subclass's size
  // applies. A size of 64 KiB still yields RECORD_MAX + 48 bytes, so put_raw_record can always
  // place one record whole.
  out_size_ = std::max(out_buffer_size(), RECORD_MAX + RECORD_HEADER_SIZE);
  out_.resize(out_size_);
  out_len_ = 0;
  records_ = raw_total_ = 0;
  superblock_written_ = ended_ = false;
  inited_ = true;
  return true;
}

// A piece at least as large as the buffer is sent directly after the gathered bytes. A smaller
// piece is appended, and the buffer is flushed first when the piece would not fit.
bool Image_Writer::put_bytes(const void* data, size_t n) {
  const char* c = static_cast<const char*>(data);
  if (n >= out_.size()) {
    return flush() && emit(c, n);
  }
  if (out_len_ + n > out_.size() && !flush()) return false;
  std::memcpy(out_.data() + out_len_, c, n);
  out_len_ += n;
  return true;
}

bool Image_Writer::flush() {
  if (!out_len_) return true;
  size_t n = out_len_;
  // The buffer is marked empty before sending, so a failed send is not repeated by the next flush.
  out_len_ = 0;
  bool ok = emit_buffer(out_, n);
  // emit_buffer may swap out_ for another vector; if that vector is smaller, it is grown back so a
  // full record still fits.
  if (out_.size() < out_size_) out_.resize(out_size_);
  return ok;
}

bool Image_Writer::write_superblock(const void* set_uuid, const void* second_uuid, uint32_t flags,
                                    const void* extra, size_t extra_len) {
  if (!inited_) return fail("image writer is not initialised");
  if (superblock_written_) return fail("superblock already written");
  // Extra data is limited to 1 MiB, the same limit the reader enforces, and needs a pointer
  // whenever its length is nonzero.
  if (extra_len > (1u << 20) || (extra_len && !extra)) return fail("invalid superblock extra data");
  // A negative result marks a method that cannot be resolved. The stored method is the resolved
  // one, not the one that was asked for.
  int method = corvanta::compression_effective(method_);
  if (method < 0) return fail("unknown compression method " + std::to_string(method_));
  char sb[SUPERBLOCK_SIZE] = {};
  std::memcpy(sb, SUPER_MAGIC, 8);
  put32(sb + 8, VERSION);
  put32(sb + 12, SUPERBLOCK_SIZE);
  put32(sb + 16, sector_size_);
  put32(sb + 20, block_size_);
  if (set_uuid) std::memcpy(sb + 24, set_uuid, 16);
  if (second_uuid) std::memcpy(sb + 40, second_uuid, 16);
  put32(sb + 56, static_cast<uint32_t>(method));
  // The stored flags are those given here ORed with the flags given to init.
  put32(sb + 60, flags | flags_);
  put32(sb + 64, static_cast<uint32_t>(extra_len));
  put32(sb + 124, corvanta::crc32c(sb, 124));
  if (!put_bytes(sb, sizeof sb)) return false;
  if (extra_len) {
    char crc[4];
    put32(crc, corvanta::crc32c(extra, extra_len));
    if (!put_bytes(extra, extra_len) || !put_bytes(crc, 4)) return false;
  }
  // The superblock goes out at once so a connection problem shows here.
  if (!flush()) return false;
  superblock_written_ = true;
  return true;
}

// The whole header is zeroed first, which keeps the reserved bytes at 6..7 and 40..43 zero. The
// record number is records_ at the time of the call, so callers build the header before counting
// the record.
void Image_Writer::record_header(char* h, int type, int method, uint64_t offset, uint64_t raw,
                                 size_t payload_len, uint32_t crc) const {
  std::memset(h, 0, RECORD_HEADER_SIZE);
  std::memcpy(h, RECORD_MAGIC, 4);
  h[4] = static_cast<char>(type);
  h[5] = static_cast<char>(method);
  put64(h + 8, offset);
  put64(h + 16, raw);
  put32(h + 24, static_cast<uint32_t>(payload_len));
  put32(h + 28, crc);
  put64(h + 32, records_);
  put32(h + 44, corvanta::crc32c(h, 44));
}

bool Image_Writer::put_record(int type, const char* data, size_t n, uint64_t offset) {
  char h[RECORD_HEADER_SIZE];
  const char* payload = nullptr;
  size_t payload_len = 0;
  uint8_t method = corvanta::COMPR_NONE;
  uint32_t crc = 0;
  // Only data records are compressed. Holes carry no payload and a zero CRC, and the end record
  // carries raw_total_ as its raw length.
  if (type == RECORD_DATA) {
    int m = corvanta::compression_effective(method_);
    if (m == corvanta::COMPR_NONE) return put_raw_record(data, n, offset);
    // The CRC always covers the raw bytes, so the reader checks it after decompression.
    crc = corvanta::crc32c(data, n);
    payload = data;
    payload_len = n;
    size_t cap = corvanta::Codec::bound(m, n);
    if (cbuf_.size() < cap) cbuf_.resize(cap);
    size_t c = codec_.compress(m, level_, data, n, cbuf_.data(), cbuf_.size());
    // The compressed form is kept only when it is strictly smaller. For n = 4096 and c = 4100, the
    // payload stays raw and the method stays COMPR_NONE.
    if (c > 0 && c < n) {
      payload = cbuf_.data();
      payload_len = c;
      method = static_cast<uint8_t>(m);
    }
  }
  if (type == RECORD_END)
    record_header(h, type, method, 0, raw_total_, 0, 0);
  else
    record_header(h, type, method, offset, n, payload_len, crc);
  if (!put_bytes(h, sizeof h)) return false;
  if (payload_len && !put_bytes(payload, payload_len)) return false;
  // The end record is neither numbered forward nor added to the raw total; its number is the count
  // of records before it.
  if (type != RECORD_END) {
    ++records_;
    raw_total_ += n;
  }
  return true;
}

// An uncompressed data record goes into the output buffer whole, header and
// payload together; the payload is copied and checksummed a block at a time
// while the block is in cache, so the caller's bytes are read once.
bool Image_Writer::put_raw_record(const char* data, size_t n, uint64_t offset) {
  // Each 96 KiB block is copied and then checksummed while it is still in cache.
  constexpr size_t BLOCK = 96 << 10;
  // Callers pass at most RECORD_MAX bytes, and init makes the buffer hold at least RECORD_MAX plus
  // a header, so one flush always makes room.
  if (out_len_ + RECORD_HEADER_SIZE + n > out_.size() && !flush()) return false;
  char* h = out_.data() + out_len_;
  char* payload = h + RECORD_HEADER_SIZE;
  uint32_t crc = 0;
  for (size_t done = 0; done < n;) {
    size_t k = std::min(n - done, BLOCK);
    std::memcpy(payload + done, data + done, k);
    // The running CRC is the seed for the next block, so the result equals one CRC over all n
    // bytes.
    crc = corvanta::crc32c(payload + done, k, crc);
    done += k;
  }
  // The header is written after the payload because the CRC is known only once the copy is done.
  record_header(h, RECORD_DATA, corvanta::COMPR_NONE, offset, n, n, crc);
  out_len_ += RECORD_HEADER_SIZE + n;
  ++records_;
  raw_total_ += n;
  return true;
}

bool Image_Writer::put_data(const char* data, size_t n, uint64_t offset) {
  if (!superblock_written_) return fail("superblock not written");
  if (ended_) return fail("image already complete");
  // Walk the bytes in data-block windows aligned to the disk; runs of zero
  // windows become one hole record, runs of others data records.
  size_t pos = 0;
  while (pos < n) {
    uint64_t disk = offset + pos;
    // The first window ends at the next data-block boundary. For block size 4096, offset 1000 and
    // n = 10000, the windows are 3096, 4096 and 2808 bytes.
    size_t win = static_cast<size_t>(std::min<uint64_t>(block_size_ - disk % block_size_, n - pos));
    bool zero = all_zero(data + pos, win);
    size_t run = win;
    while (pos + run < n) {
      uint64_t d = offset + pos + run;
      size_t w =
          static_cast<size_t>(std::min<uint64_t>(block_size_ - d % block_size_, n - pos - run));
      if (all_zero(data + pos + run, w) != zero) break;
      // Zero runs grow without limit into one hole, while data runs stop before exceeding
      // RECORD_MAX, the largest record the reader accepts.
      if (!zero && run + w > RECORD_MAX) break;
      run += w;
    }
    if (zero) {
      if (!put_record(RECORD_HOLE, nullptr, run, disk)) return false;
    } else {
      if (!put_record(RECORD_DATA, data + pos, run, disk)) return false;
    }
    pos += run;
  }
  return true;
}

// ended_ is set before the final flush, so a failed flush still refuses any later data.
bool Image_Writer::put_end() {
  if (!put_record(RECORD_END, nullptr, 0, 0)) return false;
  ended_ = true;
  return flush();
}

}  // namespace velo

namespace corvanta {

using velo::Image_Writer;

Image_Block_Writer::Image_Block_Writer(Client_IO_Ex& io) : io_(io) {
  // The method and level come from the connection's options; write_superblock and put_record
  // resolve them later.
  set_compression(io.options().compression_method, io.options().compression_level);
}

bool Image_Block_Writer::emit(const void* data, size_t n) {
  return io_.write(data, n);
}

size_t Image_Block_Writer::out_buffer_size() const {
  // The connection's write size is used when it reports one; a size of zero falls back to the 4
  // MiB default.
  size_t n = io_.write_size();
  return n ? n : Image_Writer::out_buffer_size();
}

bool Image_Block_Writer::emit_buffer(std::vector<char>& buf, size_t n) {
  // write_swap may take the buffer and hand back another one, so the flushed bytes are not copied.
  return io_.write_swap(buf, n);
}

void Image_Block_Writer::add_block(uint64_t offset, uint64_t length) {
  // Extents of zero length are dropped. Others are kept in the order they were added, without
  // sorting or merging.
  if (length) queue_.emplace_back(offset, length);
}

bool Image_Block_Writer::write_blocks(const Progress& progress, const Reader& reader) {
  auto failed = [&](const std::string& text) {
    VLOG_ERROR("Failed to write block image '%s': %s\n", io_.path().c_str(), text.c_str());
    return fail(text);
  };
  if (!superblock_written()) return failed("superblock not written");
  if (ended()) return failed("image already complete");
  if (!reader) return failed("no reader");
  for (auto& ext : queue_) {
    uint64_t pos = ext.first, end = ext.first + ext.second;
    while (pos < end) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(end - pos, PULL_MAX));
      const char* data = nullptr;
      // A reply is rejected when it is not positive, when it is larger than asked, or when the
      // pointer is null. A short positive reply is accepted, and the loop asks again from pos +
      // got.
      int64_t got = reader(&data, want, pos);
      if (got <= 0 || static_cast<uint64_t>(got) > want || !data)
        return failed("reading " + std::to_string(want) + " bytes at disk offset " +
                      std::to_string(pos) + " failed");
      size_t g = static_cast<size_t>(got);
      for (size_t done = 0; done < g;) {
        // Each pull is cut into pieces of at most RECORD_MAX for put_data.
        size_t k = std::min(g - done, Image_Writer::RECORD_MAX);
        if (!put_data(data + done, k, pos + done)) {
          // When the format layer left no text, the failure came from the connection, so its error
          // is reported.
          if (error().empty()) return failed(io_.error());
          return failed(error() + (io_.error().empty() ? "" : ": " + io_.error()));
        }
        done += k;
      }
      pos += g;
      // Progress receives the bytes pulled in this round, not a running total; false stops the
      // write before the end record.
      if (progress && !progress(g)) return failed("stopped at disk offset " + std::to_string(pos));
    }
  }
  // The queue is cleared only after every extent has been written, so it keeps its extents after a
  // failure.
  queue_.clear();
  if (!put_end()) return failed(io_.error().empty() ? error() : io_.error());
  return true;
}

// ---------------------------------------------------------------- reader

namespace {
uint32_t rd32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}
uint64_t rd64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}
}  // namespace

// The message carries the object's path and byte offset. It is logged and also stored in the
// connection, so callers see it through io.error() as well as error().
bool Image_Block_Reader::fail(Client_IO_Ex& io, uint64_t at, const std::string& text) {
  error_ = "block image '" + io.path() + "' at byte offset " + std::to_string(at) + ": " + text;
  error_at_ = at;
  VLOG_ERROR("%s\n", error_.c_str());
  io.set_error(error_);
  return false;
}

// The next n bytes of the object: a pointer into the connection's own
// buffer when they lie in one piece, else a copy in stage_. Valid until the
// next call.
const char* Image_Block_Reader::take(Client_IO_Ex& io, size_t n, uint64_t& pos, const char* what) {
  // Fast path: the current view already holds n bytes, so a pointer into it is returned without
  // copying.
  if (view_len_ >= n) {
    const char* r = view_;
    view_ += n;
    view_len_ -= n;
    pos += n;
    return r;
  }
  // Slow path: bytes are copied into stage_ from successive views. If a view holds 20 bytes and 48
  // are needed, 20 are copied, the next view is read and 28 more are copied from it.
  if (stage_.size() < n) stage_.resize(n);
  size_t got = 0;
  for (;;) {
    size_t k = std::min(view_len_, n - got);
    std::memcpy(stage_.data() + got, view_, k);
    got += k;
    view_ += k;
    view_len_ -= k;
    if (got == n) break;
    int64_t r = io.read_view(&view_, SIZE_MAX);
    if (r < 0) {
      fail(io, pos + got, std::string("read failed: ") + io.error());
      return nullptr;
    }
    // A zero-length read means the object ended, so a partly read structure is reported as
    // truncated at the offset reached.
    if (r == 0) {
      fail(io, pos + got, std::string("truncated object (") + what + " incomplete)");
      return nullptr;
    }
    view_len_ = static_cast<size_t>(r);
  }
  pos += n;
  return stage_.data();
}

// The next n bytes as two pieces, first then second: a copy in stage_ of
// what earlier views held (empty when the current view holds them all) and
// the rest, in the current view. A record that straddles the connection's
// buffers costs a copy of its first part only. Valid until the next call.
bool Image_Block_Reader::take_split(Client_IO_Ex& io, size_t n, uint64_t& pos, const char* what,
                                    Piece& first, Piece& second) {
  size_t got = 0;
  // Only views that are used up completely are copied into stage_. The last view keeps the tail of
  // the record, and first is empty when the tail is the whole record.
  while (view_len_ < n - got) {
    if (stage_.size() < n) stage_.resize(n);
    std::memcpy(stage_.data() + got, view_, view_len_);
    got += view_len_;
    view_len_ = 0;
    int64_t r = io.read_view(&view_, SIZE_MAX);
    if (r < 0) return fail(io, pos + got, std::string("read failed: ") + io.error());
    if (r == 0)
      return fail(io, pos + got, std::string("truncated object (") + what + " incomplete)");
    view_len_ = static_cast<size_t>(r);
  }
  first = {stage_.data(), got};
  second = {view_, n - got};
  view_ += n - got;
  view_len_ -= n - got;
  pos += n;
  return true;
}

bool Image_Block_Reader::read_blocks_align(Client_IO_Ex& io, const Consumer& consumer,
                                           size_t alignment, const Hole_Consumer& hole) {
  // State is reset so the offsets, error and byte counts refer to this read only.
  stopped_ = false;
  error_.clear();
  disk_bytes_ = error_at_ = 0;
  view_ = nullptr;
  view_len_ = 0;
  uint64_t pos = 0;
  const char* sb = take(io, Image_Writer::SUPERBLOCK_SIZE, pos, "superblock");
  if (!sb) return false;
  if (std::memcmp(sb, velo::SUPER_MAGIC, 8) != 0)
    return fail(io, 0, "not a block image (bad magic)");
  if (crc32c(sb, 124) != rd32(sb + 124)) return fail(io, 0, "superblock checksum mismatch");
  uint32_t version = rd32(sb + 8);
  if (version != Image_Writer::VERSION)
    return fail(io, 8, "unsupported image version " + std::to_string(version));
  sector_size_ = rd32(sb + 16);
  block_size_ = rd32(sb + 20);
  std::memcpy(set_uuid_, sb + 24, 16);
  std::memcpy(second_uuid_, sb + 40, 16);
  compression_ = static_cast<int>(rd32(sb + 56));
  uint32_t extra_len = rd32(sb + 64);
  // The same 1 MiB limit as the writer; the extra bytes and their CRC are verified, then dropped.
  if (extra_len > (1u << 20)) return fail(io, 64, "invalid extra length");
  if (extra_len) {
    uint64_t at = pos;
    const char* extra = take(io, extra_len + 4, pos, "superblock extra data");
    if (!extra) return false;
    if (crc32c(extra, extra_len) != rd32(extra + extra_len))
      return fail(io, at, "superblock extra data checksum mismatch");
  }

  // Shared zero bytes for holes, so a hole is handed out in pieces of at most RECORD_MAX.
  static const std::vector<char> zeros(Image_Writer::RECORD_MAX, 0);
  std::vector<char> raw;
  Codec codec;
  uint64_t expect = 0, raw_total = 0;
  auto hand_out = [&](const char* data, uint64_t n, uint64_t off, bool hole) {
    while (n) {
      uint64_t k = n;
      // A piece ends at the next multiple of alignment. With alignment 4096, offset 1000 and 10000
      // bytes, the pieces are 3096, 4096 and 2808 bytes.
      if (alignment) k = std::min<uint64_t>(k, alignment - off % alignment);
      if (hole) k = std::min<uint64_t>(k, zeros.size());
      if (!consumer(hole ? zeros.data() : data, static_cast<size_t>(k), off)) {
        stopped_ = true;
        return false;
      }
      if (!hole) data += k;
      off += k;
      n -= k;
    }
    return true;
  };

  for (;;) {
    uint64_t at = pos;
    const char* h = take(io, Image_Writer::RECORD_HEADER_SIZE, pos, "record header");
    if (!h) return false;
    if (std::memcmp(h, velo::RECORD_MAGIC, 4) != 0) return fail(io, at, "bad record magic");
    if (crc32c(h, 44) != rd32(h + 44)) return fail(io, at, "record header checksum mismatch");
    int type = static_cast<uint8_t>(h[4]);
    int method = static_cast<uint8_t>(h[5]);
    uint64_t off = rd64(h + 8), len = rd64(h + 16), number = rd64(h + 32);
    uint32_t plen = rd32(h + 24), crc = rd32(h + 28);
    // The number must follow on from the last record, which catches records that are missing,
    // repeated or out of order.
    if (number != expect)
      return fail(io, at,
                  "record number " + std::to_string(number) + " where " + std::to_string(expect) +
                      " was expected");
    if (type == Image_Writer::RECORD_END) {
      if (len != raw_total) return fail(io, at, "end record does not match the records read");
      // Bytes still left in the view already mean trailing data; otherwise one more byte is asked
      // for, and only a zero-length reply confirms the object ended.
      int64_t r = view_len_ ? 1 : io.read_view(&view_, 1);
      if (r < 0) return fail(io, pos, std::string("read failed: ") + io.error());
      if (r != 0) return fail(io, pos, "unexpected data after the end record");
      disk_bytes_ = raw_total;
      return true;
    }
    if (type == Image_Writer::RECORD_HOLE) {
      if (plen) return fail(io, at, "hole record with a payload");
      // Without a hole callback, taken stays 0 and the zeros go to the consumer. With one, -1
      // stops the read, 0 hands the zeros out and 1 skips them.
      int taken = hole ? hole(len, off) : 0;
      if (taken < 0) {
        stopped_ = true;
        return false;
      }
      if (!taken && !hand_out(nullptr, len, off, true)) return false;
    } else if (type == Image_Writer::RECORD_DATA) {
      // The payload limit is the zstd bound plus 64 whatever the method, and the checks happen
      // before any payload is read or a buffer is sized.
      if (len == 0 || len > Image_Writer::RECORD_MAX || plen > Codec::bound(COMPR_ZSTD, len) + 64)
        return fail(io, at, "invalid record length");
      if (method == COMPR_NONE && plen != len) return fail(io, at, "invalid record length");
      uint64_t data_at = pos;
      Piece first, second;
      if (method == COMPR_NONE) {
        if (!take_split(io, plen, pos, "record payload", first, second)) return false;
      } else {
        // A method is rejected unless this build resolves it to itself.
        if (compression_effective(method) != method)
          return fail(io, at, "unknown record compression");
        const char* payload = take(io, plen, pos, "record payload");
        if (!payload) return false;
        if (raw.size() < len) raw.resize(len);
        if (!codec.decompress(method, payload, plen, raw.data(), len))
          return fail(io, data_at,
                      "damaged compressed data (disk offset " + std::to_string(off) + ")");
        // The decompressed bytes go in second with first left empty, so raw and compressed records
        // share the same CRC check and hand-out path.
        first = {raw.data(), 0};
        second = {raw.data(), static_cast<size_t>(len)};
      }
      // The whole record is checked before any of it is handed out.
      if (crc32c(second.data, second.size, crc32c(first.data, first.size)) != crc)
        return fail(io, data_at, "checksum mismatch (disk offset " + std::to_string(off) + ")");
      // The second piece starts on disk right after the first, at off + first.size.
      if (!hand_out(first.data, first.size, off, false) ||
          !hand_out(second.data, second.size, off + first.size, false))
        return false;
    } else {
      return fail(io, at, "unknown record type " + std::to_string(type));
    }
    // Holes count toward the total as well as data records, matching the writer's raw_total_ that
    // the end record is checked against.
    raw_total += len;
    ++expect;
  }
}

}  // namespace corvanta
