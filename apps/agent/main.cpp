// corvanta-agent: the agent daemon. Runs in the foreground until SIGINT or
// SIGTERM; logs go to stderr or CORVANTA_LOG_FILE.
#include "apps/agent/agent.h"
#include "host/log.h"
#include "host/stop_signals.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

const char* USAGE =
    "Usage: corvanta-agent [--config FILE] [--listen HOST:PORT]\n"
    "  --config FILE       configuration (default /etc/opt/nexaris/corvanta/agent/agent.conf,\n"
    "                      under $CORVANTA_ROOT when set; written with defaults when missing)\n"
    "  --listen HOST:PORT  JSON-RPC address (default 127.0.0.1:7780)\n";

}  // namespace

int main(int argc, char** argv) {
  std::string config, listen;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the argument after the option as its value and moves i past it; returns false when the
    // option is the last argument. A repeated option keeps its last value.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    // Help exits with 0 before logging or the agent starts; a bad or incomplete option exits with
    // 2.
    if (a == "--help" || a == "-h") {
      fputs(USAGE, stdout);
      return 0;
    } else if (a == "--config") {
      if (!value(config)) return fputs(USAGE, stderr), 2;
    } else if (a == "--listen") {
      if (!value(listen)) return fputs(USAGE, stderr), 2;
    } else {
      fprintf(stderr, "corvanta-agent: unknown option '%s'\n%s", a.c_str(), USAGE);
      return 2;
    }
  }
  corvanta::log_init();

  // Called before the agent is created and started; wait_stop_signal below then blocks until a
  // stop signal comes.
  corvanta::block_stop_signals();

  corvanta::Agent agent;
  std::string error;
  if (!agent.start(config, listen, error)) {
    fprintf(stderr, "corvanta-agent: %s\n", error.c_str());
    VLOG_ERROR("Agent failed to start: %s\n", error.c_str());
    // stop is called even after a failed start, to undo whatever part of it went ahead; the exit
    // code is then 1.
    agent.stop();
    return 1;
  }
  int sig = corvanta::wait_stop_signal();
  VLOG_INFO("Agent stopping (signal %d)\n", sig);
  agent.stop();
  return 0;
}
