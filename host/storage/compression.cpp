/*
 * Wraps LZ4 and zstd one-shot compression of in-memory buffers. Each call first maps the method
 * through compression_effective(). The zstd contexts are created on first use and kept for later
 * calls, and the destructor frees them. Callers size dst with bound() before compress(), and must
 * know the exact raw length for decompress(). For a method that is neither LZ4 nor zstd, bound()
 * returns n, compress() returns 0 and decompress() returns false.
 */
#include "host/storage/compression.h"

#include <lz4.h>
#include <zstd.h>

#include <climits>

namespace corvanta {

Codec::Codec() = default;

Codec::~Codec() {
  if (cctx_) ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(cctx_));
  if (dctx_) ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(dctx_));
}

size_t Codec::bound(int method, size_t n) {
  switch (compression_effective(method)) {
    case COMPR_LZ4:
      // LZ4 takes int sizes, so inputs above INT_MAX get a bound of 0.
      return n > INT_MAX ? 0 : static_cast<size_t>(LZ4_compressBound(static_cast<int>(n)));
    case COMPR_ZSTD:
      return ZSTD_compressBound(n);
    default:
      return n;
  }
}

size_t Codec::compress(int method, int level, const void* src, size_t n, void* dst,
                       size_t dst_cap) {
  switch (compression_effective(method)) {
    case COMPR_LZ4: {
      if (n > INT_MAX || dst_cap > INT_MAX) return 0;
      // A negative level is used as the LZ4 acceleration, so level -3 gives acceleration 3. Any
      // other level gives 1.
      int accel = level < 0 ? -level : 1;
      int r = LZ4_compress_fast(static_cast<const char*>(src), static_cast<char*>(dst),
                                static_cast<int>(n), static_cast<int>(dst_cap), accel);
      return r > 0 ? static_cast<size_t>(r) : 0;
    }
    case COMPR_ZSTD: {
      if (!cctx_) cctx_ = ZSTD_createCCtx();
      if (!cctx_) return 0;
      size_t r = ZSTD_compressCCtx(static_cast<ZSTD_CCtx*>(cctx_), dst, dst_cap, src, n,
                                   level > 0 ? level : 1);
      return ZSTD_isError(r) ? 0 : r;
    }
    default:
      return 0;
  }
}

bool Codec::decompress(int method, const void* src, size_t n, void* dst, size_t raw_len) {
  switch (compression_effective(method)) {
    case COMPR_LZ4: {
      if (n > INT_MAX || raw_len > INT_MAX) return false;
      int r = LZ4_decompress_safe(static_cast<const char*>(src), static_cast<char*>(dst),
                                  static_cast<int>(n), static_cast<int>(raw_len));
      // A shorter result counts as damage: 4000 bytes decoded when raw_len is 4096 returns false.
      return r >= 0 && static_cast<size_t>(r) == raw_len;
    }
    case COMPR_ZSTD: {
      if (!dctx_) dctx_ = ZSTD_createDCtx();
      if (!dctx_) return false;
      size_t r = ZSTD_decompressDCtx(static_cast<ZSTD_DCtx*>(dctx_), dst, raw_len, src, n);
      return !ZSTD_isError(r) && r == raw_len;
    }
    default:
      return false;
  }
}

}  // namespace corvanta
