#include "host/framework/text_format.h"

#include <cstdio>
#include <vector>

namespace corvanta {

std::string Pretty_Formatter::format_size(uint64_t bytes) {
  static const char* const UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  // Tenths of the unit, rounded, in integers: exact at every size.
  unsigned unit = 1;
  unsigned __int128 tenths = 0;
  for (;; ++unit) {
    unsigned __int128 div = static_cast<unsigned __int128>(1) << (10 * unit);
    tenths = (static_cast<unsigned __int128>(bytes) * 10 + div / 2) / div;
    if (tenths < 10240 || unit == 6) break;
  }
  char buf[48];
  snprintf(buf, sizeof buf, "%llu.%u %s", static_cast<unsigned long long>(tenths / 10),
           static_cast<unsigned>(tenths % 10), UNITS[unit]);
  return buf;
}

POSIX_Time_To_ISO8601::POSIX_Time_To_ISO8601(time_t time, const char* format) {
  struct tm tm;
  if (!format || !gmtime_r(&time, &tm)) return;
  if (!*format) return;
  // strftime gives 0 both for "no room" and for an empty result: grow the
  // buffer until the text fits or the limit is reached.
  for (size_t size = 64; size <= 4096; size *= 2) {
    std::vector<char> buf(size);
    size_t n = strftime(buf.data(), buf.size(), format, &tm);
    if (n > 0) {
      text_.assign(buf.data(), n);
      return;
    }
  }
}

}  // namespace corvanta
