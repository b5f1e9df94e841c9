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
}  // namespace

int main(int argc, char** argv) {
  Options options;
  const char* env = getenv("CORVANTA_AGENT_ADDRESS");
  options.agent = env && *env ? env : "127.0.0.1:7780";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json") {
      options.json = true;
    } else if (a == "--agent" || a.rfind("--agent=", 0) == 0) {
      if (a == "--agent") {
        if (i + 1 >= argc)
          return fprintf(stderr, "corvanta: --agent needs HOST:PORT\n"), EXIT_USAGE;
        options.agent = argv[++i];
      } else {
        options.agent = a.substr(8);
      }
    } else if (a == "--token-file" || a.rfind("--token-file=", 0) == 0) {
      if (a == "--token-file") {
        if (i + 1 >= argc)
          return fprintf(stderr, "corvanta: --token-file needs FILE\n"), EXIT_USAGE;
        options.token_file = argv[++i];
      } else {
        options.token_file = a.substr(13);
      }
      if (options.token_file.empty())
        return fprintf(stderr, "corvanta: --token-file needs FILE\n"), EXIT_USAGE;
    } else if (a == "--timeout" || a.rfind("--timeout=", 0) == 0) {
      std::string text;
      if (a == "--timeout") {
        if (i + 1 < argc) text = argv[++i];
      } else {
        text = a.substr(10);
      }
      char* end = nullptr;
      errno = 0;
      long s = strtol(text.c_str(), &end, 10);
      if (text.empty() || *end || errno || s < 1 || s > MAX_TIMEOUT_S)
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
