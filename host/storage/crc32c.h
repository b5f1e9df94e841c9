// CRC-32C (Castagnoli), as used by iSCSI and ext4: reflected polynomial
// 0x82F63B78, initial value and final xor 0xFFFFFFFF. Uses the SSE4.2 crc32
// instruction when the CPU has it, else a slicing-by-8 table. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvanta {

// CRC of data[0..n), continuing from crc (0 for a fresh start):
// crc32c(b, crc32c(a)) == crc32c(a followed by b).
uint32_t crc32c(const void* data, size_t n, uint32_t crc = 0);

// The portable table version, exposed so tests can compare both paths.
uint32_t crc32c_portable(const void* data, size_t n, uint32_t crc = 0);

}  // namespace corvanta
