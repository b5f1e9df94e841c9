// JSON value model against bare yajl on a ~50 MB document of CNware-like
// machine records (CORVANTA_JSON_BENCH_MB changes the size):
//   Parse/Value      read() into a Value tree
//   Parse/YajlBare   yajl's callback parser with callbacks that do nothing
//   Write/Value      write() of that tree
//   Write/YajlBare   yajl_gen driven from a pre-walked event list (numbers
//                    pre-formatted): the limit for a writer built on yajl
//   Memory/Parse     peak heap during read() (counting allocator) over the
//                    document size, and what the finished tree keeps
// After the run the ratios Value/YajlBare and the goals are printed.
#include "json/json_spirit.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <yajl/yajl_gen.h>
#include <yajl/yajl_parse.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

using namespace json_spirit;

// ---- counting allocator (on only while Memory/Parse measures) ----

namespace {
bool g_counting = false;
size_t g_current = 0;
size_t g_peak = 0;

// Each allocation adds the block's usable size rather than the requested n, so the counters follow
// what malloc really holds. A request of 0 asks malloc for 1 byte, so new never returns null for
// size 0. A failed malloc throws std::bad_alloc, as operator new must.
void* counted_alloc(size_t n) {
  void* p = malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (g_counting) {
    g_current += malloc_usable_size(p);
    if (g_current > g_peak) g_peak = g_current;
  }
  return p;
}
// Subtracts the same malloc_usable_size that counted_alloc added, so a block that is both
// allocated and freed while counting nets to zero.
void counted_free(void* p) {
  if (!p) return;
  if (g_counting) g_current -= malloc_usable_size(p);
  free(p);
}
}  // namespace

// These replacements send every new and delete in the program through the counters, including
// those of the standard containers and the benchmark library, so g_counting alone decides what is
// measured.
void* operator new(size_t n) {
  return counted_alloc(n);
}
void* operator new[](size_t n) {
  return counted_alloc(n);
}
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
// The sized forms ignore the size given and forward like the others, because the amount counted
// was the usable size and not the requested one.
void operator delete(void* p, size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, size_t) noexcept {
  counted_free(p);
}

namespace {

// ---- the document ----

// Writes machine records the way the platform sends them: keys in the
// record's own order (not sorted), compact.
class Doc_Maker {
 public:
  // The fixed seed makes the same target size produce the same document on every run.
  explicit Doc_Maker(size_t target) : rng_(20261212) { make(target); }
  std::string text;

 private:
  std::mt19937_64 rng_;

  // Returns a value in [0, n); n must not be 0.
  uint64_t pick(uint64_t n) { return rng_() % n; }
  // Builds the 8-4-4-4-12 layout: the dashes at positions 8, 13, 18 and 23 stay, and every other
  // position gets a random hex digit.
  std::string uuid() {
    static const char* hex = "0123456789abcdef";
    std::string s(36, '-');
    for (int i = 0; i < 36; ++i)
      if (i != 8 && i != 13 && i != 18 && i != 23) s[i] = hex[pick(16)];
    return s;
  }

  // Each member is written as "key":value, and close() turns the last comma
  // into the closing bracket.
  void key(const char* k) {
    text += '"';
    text += k;
    text += "\":";
  }
  // v is inserted without escaping, so callers pass text that is already valid inside a JSON
  // string.
  void s(const char* k, const std::string& v) {
    key(k);
    text += '"' + v + "\",";
  }
  void u(const char* k, uint64_t v) {
    key(k);
    text += std::to_string(v) + ',';
  }
  void i(const char* k, int64_t v) {
    key(k);
    text += std::to_string(v) + ',';
  }
  void r(const char* k, double v) {
    key(k);
    char buf[REAL_BUFFER_SIZE];
    // format_real fills buf and returns the number of characters written, which is why its result
    // is the length to append.
    text.append(buf, format_real(v, buf));
    text += ',';
  }
  void b(const char* k, bool v) {
    key(k);
    text += v ? "true," : "false,";
  }
  void raw(const char* k, const char* v) {
    key(k);
    text += v;
    text += ',';
  }
  // For example, `{"a":1,` becomes `{"a":1}`. When nothing was written after the opening bracket,
  // as with `[`, the bracket is appended and gives `[]`.
  void close(char bracket) {
    if (text.back() == ',')
      text.back() = bracket;
    else
      text += bracket;
  }

  void disk(int vm, int n) {
    std::string name = "vm-" + std::to_string(vm) + "-disk-" + std::to_string(n);
    text += '{';
    // Ids are unique per disk because n stays below 4, so vm*8+n never collides.
    u("id", vm * 8 + n);
    s("name", name);
    s("path", "/vms/pool-" + std::to_string(pick(6)) + "/" + name + ".qcow2");
    s("bus", pick(4) ? "virtio" : "scsi");
    s("format", pick(3) ? "qcow2" : "raw");
    // This gives 1 GiB to 2048 GiB in bytes; allocation stays below 2^41.
    u("size", (1 + pick(2048)) << 30);
    u("allocation", pick(uint64_t(1) << 41));
    s("storagePoolId", uuid());
    b("readOnly", pick(10) == 0);
    u("bootOrder", n + 1);
    s("cacheMode", "none");
    close('}');
  }

  void nic(int vm, int n) {
    // 17 characters plus the terminator.
    char mac[18];
    snprintf(mac, sizeof mac, "52:54:00:%02x:%02x:%02x", int(pick(256)), int(pick(256)), n);
    text += '{';
    s("mac", mac);
    s("ip", "10." + std::to_string(pick(256)) + "." + std::to_string(pick(256)) + "." +
                std::to_string(1 + pick(254)));
    // One record in five gets -1, so negative integers are also parsed.
    i("vlan", pick(5) ? int64_t(pick(4094)) : -1);
    s("networkName", "vswitch" + std::to_string(pick(4)));
    s("model", "virtio");
    b("connected", pick(8) != 0);
    u("mtu", 1500);
    // Roughly half of these values exceed INT64_MAX, unlike generation below, whose top bit is
    // always set.
    u("rxBytes", rng_());  // the full unsigned range
    u("txBytes", pick(uint64_t(1) << 50));
    u("vm", vm);
    close('}');
  }

  void machine(int vm) {
    static const char* os[] = {"CentOS 7.9 64bit", "Ubuntu 22.04 LTS", "Windows Server 2019",
                               "Kylin V10 SP2", "Debian 12"};
    static const char* states[] = {"running", "shutOff", "paused"};
    text += '{';
    u("id", 100000 + vm);
    s("name", "vm-" + std::to_string(vm));
    s("title", "Application server " + std::to_string(vm));
    s("uuid", uuid());
    u("hostId", pick(64));
    s("hostName", "cvk-" + std::to_string(pick(64)));
    s("hostIp", "192.168.10." + std::to_string(pick(254) + 1));
    u("clusterId", pick(8));
    s("status", states[pick(3)]);
    s("osType", pick(3) ? "Linux" : "Windows");
    s("osVersion", os[pick(5)]);
    u("cpu", 1 + pick(32));
    u("cpuSockets", 1 + pick(2));
    u("cpuCores", 1 + pick(16));
    u("memory", (1 + pick(64)) * 1024);
    u("memoryBytes", (1 + pick(64)) << 30);
    u("createTime", 1600000000000 + pick(200000000000));
    u("modifyTime", 1700000000000 + pick(20000000000));
    b("haEnable", pick(2));
    b("autoMigrate", pick(2));
    b("autoStart", pick(4) == 0);
    r("cpuRate", double(pick(10000)) / 100);
    // Dividing by 9999 gives reals with long decimal expansions, while cpuRate has at most two
    // decimals.
    r("memRate", double(pick(1000000)) / 9999);
    // The escapes are written already escaped and the non-ASCII bytes are raw UTF-8. Three records
    // in four get the empty string.
    s("description", pick(4) ? "" : "Owner: \\\"ops\\\"\\nTier: gold \xc2\xb7 z\xc3\xbcrich");
    raw("tags", pick(2) ? "[\"prod\",\"web\"]" : "[]");
    u("vncPort", 5900 + pick(1000));
    u("generation", uint64_t(1) << 63 | rng_());  // above INT64_MAX
    raw("balloon", pick(2) ? "null" : "true");
    key("disks");
    text += '[';
    // Each disk is followed by a comma, and close(']') then turns the last one into the bracket;
    // there is always at least one disk.
    for (int n = 0, disks = 1 + int(pick(4)); n < disks; ++n) disk(vm, n), text += ',';
    close(']');
    // The record needs its own comma here, because close() used up the one that ended the array.
    text += ',';
    key("nics");
    text += '[';
    for (int n = 0, nics = 1 + int(pick(3)); n < nics; ++n) nic(vm, n), text += ',';
    close(']');
    // After the nics array the last character is ']', so close() appends the '}' instead of
    // replacing anything.
    close('}');
  }

  void make(size_t target) {
    text.reserve(target + 4096);
    text += "{\"data\":[";
    int n = 0;
    while (text.size() < target) machine(n++), text += ',';
    close(']');
    text += ",\"total\":" + std::to_string(n) + ",\"page\":1}";
  }
};

// The document is built once, on the first call. The size is in units of 10^6 bytes, so "0.5"
// gives 500000. An unparsable value gives 0, which produces `{"data":[],"total":0,"page":1}`.
const std::string& doc() {
  static const std::string text = [] {
    const char* mb = getenv("CORVANTA_JSON_BENCH_MB");
    size_t size = static_cast<size_t>((mb ? atof(mb) : 50.0) * 1000 * 1000);
    return Doc_Maker(size).text;
  }();
  return text;
}

const Value& doc_value() {
  // The parsed tree is kept for the writers, and the Events strings point into it, so it must
  // outlive them.
  static const Value v = read_or_throw(doc());
  return v;
}

// ---- bare yajl ----

int nop0(void*) {
  // Returning 1 tells yajl to continue parsing; 0 would cancel it.
  return 1;
}
int nop_bool(void*, int) {
  return 1;
}
int nop_num(void*, const char*, size_t) {
  return 1;
}
int nop_str(void*, const unsigned char*, size_t) {
  return 1;
}
// The integer and double slots are null, so yajl passes each number to nop_num as raw text and
// converts nothing.
const yajl_callbacks NOP_CALLBACKS = {nop0, nop_bool, nullptr, nullptr, nop_num, nop_str,
                                      nop0, nop_str,  nop0,    nop0,    nop0};

// The tree as a flat list of generator calls; numbers already formatted.
struct Event {
  enum Kind : uint8_t { MAP_OPEN, MAP_CLOSE, ARRAY_OPEN, ARRAY_CLOSE, STRING, NUMBER, BOOL, NUL };
  // For STRING, text points into the tree's strings, for NUMBER into Events::numbers; flag is used
  // only by BOOL.
  Kind kind;
  bool flag;
  const char* text;
  size_t size;
};

struct Events {
  std::vector<Event> list;
  std::string numbers;  // formatted numbers, referenced by offset until done
  // These are pairs of (index in list, offset in numbers). The pointers are set only after the
  // walk, because numbers reallocates as it grows and would invalidate pointers taken earlier.
  std::vector<std::pair<size_t, size_t>> number_at;

  // A depth-first walk that emits each key as a STRING event before its value, the order yajl_gen
  // expects inside a map.
  void walk(const Value& v) {
    switch (v.type()) {
      case obj_type:
        list.push_back({Event::MAP_OPEN, false, nullptr, 0});
        for (auto& kv : v.get_obj()) {
          list.push_back({Event::STRING, false, kv.first.data(), kv.first.size()});
          walk(kv.second);
        }
        list.push_back({Event::MAP_CLOSE, false, nullptr, 0});
        break;
      case array_type:
        list.push_back({Event::ARRAY_OPEN, false, nullptr, 0});
        for (auto& e : v.get_array()) walk(e);
        list.push_back({Event::ARRAY_CLOSE, false, nullptr, 0});
        break;
      case str_type:
      case secure_str_type: {
        std::string_view s = v.get_text();
        list.push_back({Event::STRING, false, s.data(), s.size()});
        break;
      }
      case bool_type:
        list.push_back({Event::BOOL, v.get_bool(), nullptr, 0});
        break;
      case null_type:
        list.push_back({Event::NUL, false, nullptr, 0});
        break;
      case int_type:
      case real_type: {
        char buf[REAL_BUFFER_SIZE];
        size_t n = 0;
        if (v.type() == real_type)
          n = format_real(v.get_real(), buf);
        else if (v.is_uint64())
          n = static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v.get_uint64()).ptr - buf);
        else
          n = static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v.get_int64()).ptr - buf);
        // to_chars returns a pointer one past the last character written, so ptr minus buf is the
        // length.
        number_at.emplace_back(list.size(), numbers.size());
        numbers.append(buf, n);
        list.push_back({Event::NUMBER, false, nullptr, n});
        break;
      }
    }
  }

  explicit Events(const Value& v) {
    // The walk has finished and numbers will not grow again, so its data pointer is now stable.
    walk(v);
    for (auto& [index, offset] : number_at) list[index].text = numbers.data() + offset;
  }
};

const Events& doc_events() {
  // main calls this before any benchmark runs, so building the tree and the list is never timed.
  static const Events e(doc_value());
  return e;
}

void replay(yajl_gen g, const std::vector<Event>& list) {
  // The status codes of the yajl_gen calls are not checked; the list comes from a valid tree, so
  // the events arrive in an order the generator accepts.
  for (const Event& e : list) {
    switch (e.kind) {
      case Event::MAP_OPEN:
        yajl_gen_map_open(g);
        break;
      case Event::MAP_CLOSE:
        yajl_gen_map_close(g);
        break;
      case Event::ARRAY_OPEN:
        yajl_gen_array_open(g);
        break;
      case Event::ARRAY_CLOSE:
        yajl_gen_array_close(g);
        break;
      case Event::STRING:
        yajl_gen_string(g, reinterpret_cast<const unsigned char*>(e.text), e.size);
        break;
      case Event::NUMBER:
        yajl_gen_number(g, e.text, e.size);
        break;
      case Event::BOOL:
        yajl_gen_bool(g, e.flag);
        break;
      case Event::NUL:
        yajl_gen_null(g);
        break;
    }
  }
}

// ---- benchmarks ----

void Parse_Value(benchmark::State& state) {
  const std::string& text = doc();
  for (auto _ : state) {
    Value v;
    if (!read(text, v)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
    state.PauseTiming();  // freeing the tree is not parsing
    // Without this the tree would be freed at the end of the scope, inside the timed region.
    v = Value();
    state.ResumeTiming();
  }
  // The bytes are counted against the input size, so the bytes_per_second counter that
  // Ratio_Reporter reads is the parse rate.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void Parse_YajlBare(benchmark::State& state) {
  const std::string& text = doc();
  for (auto _ : state) {
    // A handle is allocated and freed in every iteration, so that cost is timed as part of the
    // parse.
    yajl_handle h = yajl_alloc(&NOP_CALLBACKS, nullptr, nullptr);
    yajl_status st =
        yajl_parse(h, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // yajl_complete_parse checks that the input ended on a complete value.
    if (st == yajl_status_ok) st = yajl_complete_parse(h);
    if (st != yajl_status_ok) state.SkipWithError("yajl parse failed");
    yajl_free(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void Write_Value(benchmark::State& state) {
  const Value& v = doc_value();
  size_t size = 0;
  for (auto _ : state) {
    std::string out;
    write(v, out);
    // Each iteration writes the same text, so the last size serves for all of them.
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void Write_YajlBare(benchmark::State& state) {
  const Events& events = doc_events();
  size_t size = 0;
  for (auto _ : state) {
    // A generator with a null allocator and no options writes compact output, like write().
    yajl_gen g = yajl_gen_alloc(nullptr);
    replay(g, events.list);
    const unsigned char* buf = nullptr;
    yajl_gen_get_buf(g, &buf, &size);
    benchmark::DoNotOptimize(buf);
    yajl_gen_free(g);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Counting is on only around read(). peak is the highest live heap during the parse, and kept is
// what is still live afterwards. For example, a 180 MB peak on a 50 MB document gives peak_x_doc
// 3.6.
void Memory_Parse(benchmark::State& state) {
  const std::string& text = doc();
  double peak = 0, kept = 0;
  for (auto _ : state) {
    Value v;
    g_current = g_peak = 0;
    g_counting = true;
    read(text, v);
    g_counting = false;
    peak = static_cast<double>(g_peak);
    kept = static_cast<double>(g_current);
    state.PauseTiming();
    v = Value();
    state.ResumeTiming();
  }
  state.counters["doc_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["peak_MB"] = peak / 1e6;
  state.counters["peak_x_doc"] = peak / static_cast<double>(text.size());
  state.counters["tree_x_doc"] = kept / static_cast<double>(text.size());
}

BENCHMARK(Parse_Value)->Name("Parse/Value")->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(Parse_YajlBare)->Name("Parse/YajlBare")->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(Write_Value)->Name("Write/Value")->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(Write_YajlBare)->Name("Write/YajlBare")->Unit(benchmark::kMillisecond)->MinTime(2);
// Exactly one iteration runs, because the heap figures do not depend on how often the parse is
// repeated.
BENCHMARK(Memory_Parse)->Name("Memory/Parse")->Unit(benchmark::kMillisecond)->Iterations(1);

// The console report, then the ratios against bare yajl and the goals. With
// repetitions (--benchmark_repetitions=N, best with
// --benchmark_enable_random_interleaving=true) each figure is the median.
class Ratio_Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Aggregate rows and runs that failed are skipped, so the medians are taken over the
      // individual repetitions only.
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      for (auto& [name, counter] : r.counters)
        figures_[r.run_name.function_name + " " + name].push_back(counter.value);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto get = [this](const std::string& k) {
      auto it = figures_.find(k);
      // A missing figure gives 0, which the callers treat as "not run", for example when
      // --benchmark_filter left a benchmark out.
      if (it == figures_.end() || it->second.empty()) return 0.0;
      std::vector<double> v = it->second;
      std::sort(v.begin(), v.end());
      // For an even count this takes the upper middle: {1,2,3,4} gives 3.
      return v[v.size() / 2];
    };
    auto ratio = [&](const char* what, const std::string& ours, const std::string& bare,
                     double goal) {
      double a = get(ours + " bytes_per_second"), b = get(bare + " bytes_per_second");
      // No line is printed unless both sides of the ratio ran.
      if (a <= 0 || b <= 0) return;
      printf("%-6s %8.1f MB/s vs bare yajl %8.1f MB/s: ratio %.2f (goal >= %.1f) %s\n", what,
             a / 1e6, b / 1e6, a / b, goal, a / b >= goal ? "met" : "MISSED");
    };
    printf("\n");
    ratio("parse", "Parse/Value", "Parse/YajlBare", 0.5);
    ratio("write", "Write/Value", "Write/YajlBare", 0.8);
    double peak = get("Memory/Parse peak_x_doc");
    if (peak > 0)
      printf("memory peak %.1f MB = %.2f x document of %.1f MB, tree keeps %.2f x (goal <= 4) %s\n",
             get("Memory/Parse peak_MB"), peak, get("Memory/Parse doc_MB"),
             get("Memory/Parse tree_x_doc"), peak <= 4 ? "met" : "MISSED");
  }

 private:
  // Maps "function_name counter_name" to the values of each repetition.
  std::map<std::string, std::vector<double>> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // benchmark::Initialize consumes the flags it knows; any argument left over ends the run with 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // This first call to doc() also generates the document, outside any timing.
  fprintf(stderr, "document: %.1f MB\n", static_cast<double>(doc().size()) / 1e6);
  doc_events();  // builds the tree and the event list before any timing
  Ratio_Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
