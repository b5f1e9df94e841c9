// The command line's pieces: a JSON-RPC client of the agent, terminal
// input, output formatting and the command table. Single-threaded.
#pragma once

#include "json/value.h"

#include <functional>
#include <string>
#include <vector>

namespace corvanta::cli {

enum Exit_Code { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

struct Options {
  std::string agent;  // host:port
  bool json = false;
};

// One JSON-RPC request to the agent (one connection serves every request of
// the command). False with error set to a sentence for the user: the agent's
// own error message, or why it could not be reached or answered.
bool agent_call(const Options& options, const std::string& method, const json_spirit::Value& params,
                json_spirit::Value& result, std::string& error);

// Reads a password without echo from the terminal (prompt on stderr), or
// one line from standard input. False with error set when it cannot.
bool read_password(bool from_stdin, const std::string& prompt, json_spirit::Secure_String& out,
                   std::string& error);

// 1536 -> "1.5 KiB"
std::string human_size(uint64_t bytes);

struct Command {
  const char* name;  // "platform add"
  const char* usage;
  std::function<int(const Options&, std::vector<std::string>& args)> run;
};
const std::vector<Command>& commands();
std::string usage_text();

}  // namespace corvanta::cli
