// corvanta: the command line of the agent.
#include "apps/cli/cli.h"
#include "host/host_port.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

using namespace corvanta::cli;

namespace {

const long MAX_TIMEOUT_S = 86400;

// True when argv[i] is the option name, as "NAME VALUE" (i then moves to the
// value) or "NAME=VALUE"; value is empty when none is given.
bool option_value(int argc, char** argv, int& i, const std::string& name, std::string& value) {
  const std::string a = argv[i];
  value.clear();
  if (a == name) {
    if (i + 1 < argc) value = argv[++i];
    return true;
  }
  if (a.rfind(name + "=", 0) != 0) return false;
  value = a.substr(name.size() + 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const char* env = getenv("CORVANTA_AGENT_ADDRESS");
  options.agent = env && *env ? env : "127.0.0.1:7780";
  std::vector<std::string> args;
  std::string value;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json") {
      options.json = true;
    } else if (option_value(argc, argv, i, "--agent", value)) {
      if (value.empty()) return fprintf(stderr, "corvanta: --agent needs HOST:PORT\n"), EXIT_USAGE;
      options.agent = value;
    } else if (option_value(argc, argv, i, "--token-file", value)) {
      if (value.empty()) return fprintf(stderr, "corvanta: --token-file needs FILE\n"), EXIT_USAGE;
      options.token_file = value;
    } else if (option_value(argc, argv, i, "--timeout", value)) {
      char* end = nullptr;
      errno = 0;
      long s = strtol(value.c_str(), &end, 10);
      if (value.empty() || *end || errno || s < 1 || s > MAX_TIMEOUT_S)
        return fprintf(stderr, "corvanta: --timeout needs whole seconds from 1 to %ld\n",
                       MAX_TIMEOUT_S),
               EXIT_USAGE;
      options.timeout_s = s;
    } else if (a == "--help" || a == "-h" || a == "help") {
      fputs(usage_text().c_str(), stdout);
      return EXIT_OK;
    } else {
      args.push_back(a);
    }
  }
  std::string agent_host, why;
  uint16_t agent_port = 0;
  if (!corvanta::parse_host_port(options.agent, agent_host, agent_port, &why)) {
    fprintf(stderr, "corvanta: --agent %s\n", why.c_str());
    return EXIT_USAGE;
  }
  if (args.empty()) {
    fputs(usage_text().c_str(), stderr);
    return EXIT_USAGE;
  }
  // The longest command name that the words begin with ("platform add" before "platform").
  const Command* found = nullptr;
  size_t words = 0;
  for (auto& c : commands()) {
    std::vector<std::string> name;
    for (const char *p = c.name, *q; *p; p = *q ? q + 1 : q) {
      q = strchr(p, ' ');
      if (!q) q = p + strlen(p);
      name.emplace_back(p, q);
    }
    if (name.size() > args.size() || name.size() <= words) continue;
    bool match = true;
    for (size_t i = 0; i < name.size(); ++i) match = match && name[i] == args[i];
    if (match) {
      found = &c;
      words = name.size();
    }
  }
  if (!found) {
    fprintf(stderr, "corvanta: unknown command '%s'\n%s", args[0].c_str(), usage_text().c_str());
    return EXIT_USAGE;
  }
  args.erase(args.begin(), args.begin() + static_cast<long>(words));
  // Answers are checked before use; this only turns a slip into a clear
  // failure instead of an abort.
  try {
    return found->run(options, args);
  } catch (const std::exception& e) {
    fprintf(stderr, "corvanta: internal error: %s\n", e.what());
    return EXIT_FAILED;
  }
}
