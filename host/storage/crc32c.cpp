#include "host/storage/crc32c.h"

#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace corvanta {
namespace {

struct Tables {
  uint32_t t[8][256];
  Tables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};

const Tables& tables() {
  static const Tables tb;
  return tb;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint64_t crc32c_hw_run(uint64_t c, const unsigned char* p,
                                                         size_t n) {
  while (n && (reinterpret_cast<uintptr_t>(p) & 7)) {
    c = _mm_crc32_u8(static_cast<uint32_t>(c), *p++);
    --n;
  }
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
    p += 8;
    n -= 8;
  }
  while (n--) c = _mm_crc32_u8(static_cast<uint32_t>(c), *p++);
  return c;
}

// The crc32 instruction takes three cycles but starts one every cycle, so
// long buffers run as three interleaved streams over consecutive blocks of
// `stride` bytes and are joined with a Shift: the register after `stride`
// more zero bytes, a linear map kept as four byte tables. The long stride
// keeps joins rare; the short one lets a 4 KiB record, the common data
// block, run interleaved too.
constexpr size_t LONG_STRIDE = 8192;
constexpr size_t SHORT_STRIDE = 1360;  // 3 x 1360 = 4080: a 4 KiB block less 16 bytes

struct Shift {
  uint32_t t[4][256];
  explicit Shift(size_t stride) {
    static const unsigned char zeros[LONG_STRIDE] = {};
    uint32_t basis[32];
    for (int i = 0; i < 32; ++i)
      basis[i] = static_cast<uint32_t>(crc32c_hw_run(1u << i, zeros, stride));
    for (int k = 0; k < 4; ++k)
      for (uint32_t b = 0; b < 256; ++b) {
        uint32_t v = 0;
        for (int i = 0; i < 8; ++i)
          if (b & (1u << i)) v ^= basis[8 * k + i];
        t[k][b] = v;
      }
  }
  uint32_t operator()(uint32_t c) const {
    return t[0][c & 0xFF] ^ t[1][(c >> 8) & 0xFF] ^ t[2][(c >> 16) & 0xFF] ^ t[3][c >> 24];
  }
};

// Consumes whole rounds of 3 x stride bytes from p/n, 8-byte aligned p.
__attribute__((target("sse4.2"))) void crc32c_interleaved(uint64_t& c, const unsigned char*& p,
                                                          size_t& n, size_t stride,
                                                          const Shift& shift) {
  while (n >= 3 * stride) {
    uint64_t c1 = 0, c2 = 0;
    for (size_t i = 0; i < stride; i += 8) {
      uint64_t a, b, d;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + stride + i, 8);
      std::memcpy(&d, p + 2 * stride + i, 8);
      c = _mm_crc32_u64(c, a);
      c1 = _mm_crc32_u64(c1, b);
      c2 = _mm_crc32_u64(c2, d);
    }
    c = shift(shift(static_cast<uint32_t>(c)) ^ static_cast<uint32_t>(c1)) ^
        static_cast<uint32_t>(c2);
    p += 3 * stride;
    n -= 3 * stride;
  }
}

__attribute__((target("sse4.2"))) uint32_t crc32c_hw(const void* data, size_t n, uint32_t crc) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint64_t c = ~crc;
  if (n >= 3 * SHORT_STRIDE) {
    static const Shift long_shift(LONG_STRIDE);
    static const Shift short_shift(SHORT_STRIDE);
    while (reinterpret_cast<uintptr_t>(p) & 7) {
      c = _mm_crc32_u8(static_cast<uint32_t>(c), *p++);
      --n;
    }
    crc32c_interleaved(c, p, n, LONG_STRIDE, long_shift);
    crc32c_interleaved(c, p, n, SHORT_STRIDE, short_shift);
  }
  return ~static_cast<uint32_t>(crc32c_hw_run(c, p, n));
}

bool have_sse42() {
  static const bool yes = __builtin_cpu_supports("sse4.2");
  return yes;
}
#endif

}  // namespace

uint32_t crc32c_portable(const void* data, size_t n, uint32_t crc) {
  const Tables& tb = tables();
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint32_t c = ~crc;
  while (n >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= c;
    c = tb.t[7][lo & 0xFF] ^ tb.t[6][(lo >> 8) & 0xFF] ^ tb.t[5][(lo >> 16) & 0xFF] ^
        tb.t[4][lo >> 24] ^ tb.t[3][hi & 0xFF] ^ tb.t[2][(hi >> 8) & 0xFF] ^
        tb.t[1][(hi >> 16) & 0xFF] ^ tb.t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) c = (c >> 8) ^ tb.t[0][(c ^ *p++) & 0xFF];
  return ~c;
}

uint32_t crc32c(const void* data, size_t n, uint32_t crc) {
#if defined(__x86_64__)
  if (have_sse42()) return crc32c_hw(data, n, crc);
#endif
  return crc32c_portable(data, n, crc);
}

}  // namespace corvanta
