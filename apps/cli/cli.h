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
  std::string agent;       // host:port
  std::string token_file;  // the agent's token; "" for the agent's own file
  long timeout_s = 30;     // whole time of one request
  bool json = false;
};

// How long one call may wait: the command's time-out, or (for a command that
// watches something until it ends) no limit beyond the connect time-out.
enum class Wait { LIMITED, UNLIMITED };

// One JSON-RPC request to the agent with its token (one connection serves
// every request of the command). False with error set to a sentence for the
// user: the agent's own error message, or why the token could not be read,
// the agent could not be reached, refused the token, did not answer in time
// or answered something that is not JSON-RPC.
bool agent_call(const Options& options, const std::string& method, const json_spirit::Value& params,
                json_spirit::Value& result, std::string& error, Wait wait = Wait::LIMITED);

// Checks of an answer's shape before use. False with error naming the method
// and what is wrong with its result.
bool answer_object(const json_spirit::Value& result, const std::string& method,
                   const json_spirit::Object*& out, std::string& error);
bool answer_array(const json_spirit::Value& result, const std::string& method,
                  const json_spirit::Array*& out, std::string& error);
bool answer_member(const json_spirit::Object& result, const std::string& method, const char* key,
                   std::string& out, std::string& error);
bool answer_member(const json_spirit::Object& result, const std::string& method, const char* key,
                   const json_spirit::Array*& out, std::string& error);

// Reads a password without echo from the terminal (prompt on stderr), or
// one line from standard input. False with error set when it cannot.
bool read_password(bool from_stdin, const std::string& prompt, json_spirit::Secure_String& out,
                   std::string& error);

// Asks question followed by " [y/N] " on the controlling terminal and reads
// the answer there. False when standard input is not a terminal (a script)
// or for any answer but yes.
bool confirm_on_terminal(const std::string& question);

// 1536 -> "1.5 KiB"
std::string human_size(uint64_t bytes);
// Seconds since the epoch as local "YYYY-MM-DD HH:MM:SS"; "-" for 0 or less.
std::string time_text(int64_t t);

// Helpers of the commands.
// "corvanta: what" on standard error; EXIT_FAILED.
int fail(const std::string& what);
// The agent's refusal in plain words (without JSON-RPC's "Invalid params: "
// or "Internal error: "), as fail().
int refuse(const std::string& error);
// The complaint and the command's usage on standard error; EXIT_USAGE.
int usage_error(const std::string& what, const char* usage);
void print_json(const json_spirit::Value& v);
// The string under key ("" when there is none).
std::string str_of(const json_spirit::Object& o, const char* key);
// The object elements of an array, in order.
std::vector<const json_spirit::Object*> objects(const json_spirit::Array& a);
// Takes "--name value" or "--name=value" out of args (missing_value set
// when the value is missing).
bool take_option(std::vector<std::string>& args, const std::string& name, std::string& value,
                 bool& missing_value);
bool take_flag(std::vector<std::string>& args, const std::string& name);
// The first unknown "--option" left, if any.
std::string leftover_option(const std::vector<std::string>& args);
// A call without params whose result is an object holding the array key;
// list points into result.
bool agent_list(const Options& o, const char* method, const char* key, json_spirit::Value& result,
                const json_spirit::Array*& list, std::string& error);

// Finds a platform's uuid by its name or uuid.
bool platform_uuid(const Options& o, const std::string& key, std::string& uuid, std::string& error);

struct Command {
  const char* name;  // "platform add"
  const char* usage;
  std::function<int(const Options&, std::vector<std::string>& args)> run;
};
const std::vector<Command>& commands();
std::string usage_text();

}  // namespace corvanta::cli
