/*
 * Loads ACE Service Configurator directives, one at a time or from a file, and finds loaded
 * services by name. load_file trims each line, skips blank and '#' lines, and hands the rest to
 * load_directive; each failure is collected as "path:line: reason". A "dynamic" directive with a
 * bare library name is first rewritten to the path found through LD_LIBRARY_PATH. It counts as
 * loaded only when the named service exists afterwards. When it fails, diagnose repeats the dlopen
 * and dlsym steps to say why. Static, remove, suspend and resume directives pass through
 * unchanged.
 */
#include "host/framework/service_loader.h"

#include "host/framework/file_util.h"
#include "host/log.h"

#include <ace/ACE.h>
#include <ace/Lib_Find.h>
#include <ace/Service_Config.h>
#include <ace/Service_Object.h>
#include <ace/Service_Repository.h>
#include <ace/Service_Types.h>
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

namespace corvanta {
namespace {

const std::regex& dynamic_re() {
  // Captures the service name (1), the library (2) and the factory symbol (3), which must be
  // followed by empty parentheses; text after that, such as quoted arguments, is not matched.
  static const std::regex re(
      R"(^\s*dynamic\s+(\S+)\s+Service_Object\s*\*\s*([^:\s]+):\s*([A-Za-z_][A-Za-z0-9_]*)\s*\(\s*\))");
  return re;
}

// A library named without a path is looked up in LD_LIBRARY_PATH as read
// now (dlopen itself only sees the value the process started with).
std::string with_library_path(const std::string& directive) {
  std::smatch m;
  if (!std::regex_search(directive, m, dynamic_re())) return directive;
  std::string lib = m[2];
  if (lib.find('/') != std::string::npos) return directive;
  ACE_TCHAR found[MAXPATHLEN + 1];
  // When ldfind fails the directive is returned unchanged, so the configurator meets the bare name
  // itself.
  if (ACE::ldfind(lib.c_str(), found, MAXPATHLEN) != 0) return directive;
  // Only the library span is replaced: "libcnware" becomes the path ldfind returned, while the
  // name, factory and arguments stay as written.
  return directive.substr(0, static_cast<size_t>(m.position(2))) + found +
         directive.substr(static_cast<size_t>(m.position(2) + m.length(2)));
}

// Works out why a dynamic directive failed by repeating its steps.
std::string diagnose(const std::string& directive) {
  std::smatch m;
  if (!std::regex_search(directive, m, dynamic_re())) return "the directive is not understood";
  std::string lib = m[2], symbol = m[3];
  ACE_TCHAR found[MAXPATHLEN + 1];
  if (lib.find('/') != std::string::npos)
    snprintf(found, sizeof found, "%s", lib.c_str());
  else if (ACE::ldfind(lib.c_str(), found, MAXPATHLEN) != 0)
    return "library '" + lib + "' not found (LD_LIBRARY_PATH)";
  // dlerror is cleared before each call so the message read afterwards belongs to that call alone.
  dlerror();
  void* handle = dlopen(found, RTLD_LAZY);
  if (!handle) {
    const char* e = dlerror();
    return std::string("cannot load '") + found + "': " + (e ? e : "unknown error");
  }
  dlerror();
  void* sym = dlsym(handle, symbol.c_str());
  const char* e = dlerror();
  // A found symbol means the library loaded and exports the factory, so the failure lies in the
  // factory or the service's init.
  std::string why =
      sym ? "factory " + symbol + " returned no service or its init failed"
          : "symbol " + symbol + " not found in '" + found + "': " + (e ? e : "unknown error");
  // The probe's handle is released so diagnosing leaves no extra reference to the library.
  dlclose(handle);
  return why;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

bool Service_Loader::load_directive(const std::string& directive, std::string* error) {
  // CORVANTA_ACE_DEBUG=1 shows the configurator's own trace of each step.
  static const bool debug = [] {
    const char* d = getenv("CORVANTA_ACE_DEBUG");
    if (d && *d && *d != '0') ACE::debug(true);
    return true;
  }();
  (void)debug;
  static const std::regex other_re(R"(^\s*(static|remove|suspend|resume)\s+\S+)");
  std::smatch m;
  std::string why;
  if (std::regex_search(directive, m, dynamic_re())) {
    std::string name = m[1];
    std::string resolved = with_library_path(directive);
    // The configurator reports some failures (a syntax error) only in its
    // log, so success is the service being there afterwards.
    if (ACE_Service_Config::process_directive(resolved.c_str()) == 0 && find(name)) return true;
    why = diagnose(resolved);
  } else if (std::regex_search(directive, m, other_re)) {
    // Other directives count as done when process_directive returns 0; no lookup confirms them.
    if (ACE_Service_Config::process_directive(directive.c_str()) == 0) return true;
    why = "the configurator refused it (see its message above)";
  } else {
    why = "the directive is not understood";
  }
  VLOG_ERROR("Failed to load service directive '%s': %s\n", directive.c_str(), why.c_str());
  if (error) *error = why;
  return false;
}

bool Service_Loader::load_file(const std::string& path, std::vector<std::string>* errors) {
  std::string text;
  if (!read_all(path, text, false)) {
    VLOG_ERROR("Failed to read service configuration '%s', errno=%d, %m\n", path.c_str(), errno);
    if (errors) errors->push_back("cannot read '" + path + "'");
    return false;
  }
  std::istringstream in(text);
  std::string line;
  bool ok = true;
  int lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    std::string d = trim(line);
    // Trimming spaces, tabs and carriage returns first lets indented comments and CRLF files
    // through.
    if (d.empty() || d[0] == '#') continue;
    std::string why;
    // Loading goes on after a failure so every bad line is reported; services loaded earlier stay
    // loaded.
    if (!load_directive(d, &why)) {
      ok = false;
      if (errors) errors->push_back(path + ":" + std::to_string(lineno) + ": " + why);
    }
  }
  return ok;
}

ACE_Service_Object* Service_Loader::find(const std::string& name) {
  const ACE_Service_Type* type = nullptr;
  // Any non-zero result of the repository lookup, or a missing type, yields null.
  if (ACE_Service_Repository::instance()->find(name.c_str(), &type) != 0 || !type) return nullptr;
  const ACE_Service_Type_Impl* impl = type->type();
  if (!impl) return nullptr;
  // The cast is unchecked; find_as adds a dynamic_cast on top of it.
  return static_cast<ACE_Service_Object*>(impl->object());
}

void Service_Loader::close() {
  ACE_Service_Config::close();
}

}  // namespace corvanta
