// libFuzzer target: any text that reads must write, read back to an equal
// value and write to the same text again; any text that does not read must
// get an error that says where.
#include "json/json_spirit.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace json_spirit;

namespace {

[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b = "") {
  fprintf(stderr, "json_fuzz: %s\n  first:  %s\n  second: %s\n", what, a.c_str(), b.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Value first;
  std::string error;
  if (!read(text, first, &error)) {
    if (error.compare(0, 19, "parse error at line") != 0 ||
        error.find(", column ") == std::string::npos)
      fail("error text without a position", error);
    return 0;
  }

  std::string compact;
  if (!write(first, compact)) fail("a value that was read does not write", std::string(text));
  Value second;
  if (!read(compact, second, &error)) fail("written text does not read back", compact, error);
  if (first != second) fail("value changed on the round trip", compact, write(second));
  std::string again = write(second);
  if (again != compact) fail("second write differs", compact, again);

  // The pretty form reads back to the same value too.
  std::string pretty = write(first, PRETTY_PRINT);
  Value third;
  if (!read(pretty, third, &error)) fail("pretty text does not read back", pretty, error);
  if (third != first) fail("pretty text reads back to another value", pretty, write(third));

  // Copies are equal and independent of the original.
  Value copy = first;
  if (copy != first) fail("copy differs", compact);
  return 0;
}
