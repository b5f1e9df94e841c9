// Text forms of sizes and times for logs and reports.
//
// Pretty_Formatter::format_size gives a byte count in binary units (1 KiB =
// 1024 bytes): "512 B", "1.5 KiB", "20.0 GiB", one decimal, rounded to the
// nearest tenth, with the unit chosen so that the number stays below 1024
// (1048575 bytes is "1.0 MiB"); up to EiB.
//
// POSIX_Time_To_ISO8601(time, format) is the time in UTC as strftime(3)
// writes it with format (by default ISO 8601, "2024-05-01T12:00:00Z"); use
// it as a std::string or through c_str(). A time that cannot be shown (out of
// the calendar's range) or a text longer than 4096 bytes gives "".
//
// Both are pure functions of their arguments: thread-safe.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace corvanta {

class Pretty_Formatter {
 public:
  static std::string format_size(uint64_t bytes);
};

class POSIX_Time_To_ISO8601 {
 public:
  static constexpr const char* DEFAULT_FORMAT = "%Y-%m-%dT%H:%M:%SZ";

  explicit POSIX_Time_To_ISO8601(time_t time, const char* format = DEFAULT_FORMAT);
  POSIX_Time_To_ISO8601(time_t time, const std::string& format)
      : POSIX_Time_To_ISO8601(time, format.c_str()) {}

  const std::string& str() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  operator const std::string&() const { return text_; }

 private:
  std::string text_;
};

}  // namespace corvanta
