/*
 * Holds the command line's shared helpers and its platform, inventory, instance and backup-set
 * listing commands. Every command reaches the agent through agent_call, which keeps one JSON-RPC
 * client for the process and turns each kind of failure into a sentence. answer_object,
 * answer_array and answer_member then check the answer's shape before a command dereferences it.
 * take_option and take_flag remove what they consume from the argument vector; leftover_option
 * then catches unknown "--" options, and what remains are the positionals. commands() joins this
 * file's table with the job, catalog, backup and restore commands, and usage_text lists them.
 */
#include "apps/cli/cli.h"

#include "host/framework/text_format.h"

#include "apps/cli/backup_command.h"
#include "apps/cli/catalog_commands.h"
#include "apps/cli/inventory_view.h"
#include "apps/cli/job_commands.h"
#include "apps/cli/restore_command.h"

#include "host/framework/global_json_rpc.h"
#include "host/framework/rsa.h"
#include "host/host_port.h"
#include "host/http/json_rpc_client.h"
#include "json/lookup.h"
#include "json/read_write.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

namespace corvanta::cli {

using json_spirit::Array;
using json_spirit::Object;
using json_spirit::Value;

namespace {

// Bounds only the connect step; the per-request limit comes from --timeout or Wait.
constexpr long CONNECT_TIMEOUT_MS = 5000;

// "a number", "an array", ... for messages about an answer's shape.
const char* kind_name(const Value& v) {
  // Secure strings count as strings, and every unmatched type, including null, reads as "null".
  switch (v.type()) {
    case json_spirit::obj_type:
      return "an object";
    case json_spirit::array_type:
      return "an array";
    case json_spirit::str_type:
    case json_spirit::secure_str_type:
      return "a string";
    case json_spirit::bool_type:
      return "a boolean";
    case json_spirit::int_type:
    case json_spirit::real_type:
      return "a number";
    default:
      return "null";
  }
}

std::string unexpected(const std::string& method, const std::string& what) {
  return "the agent's answer to " + method + " is not as expected: " + what;
}

}  // namespace

// On a wrong type, out is set to nullptr and error is filled. Callers chain these checks with &&
// so a later check never dereferences a null pointer.
bool answer_object(const Value& result, const std::string& method, const Object*& out,
                   std::string& error) {
  out = result.type() == json_spirit::obj_type ? &result.get_obj() : nullptr;
  if (!out) error = unexpected(method, std::string("the result is ") + kind_name(result));
  return out != nullptr;
}

bool answer_array(const Value& result, const std::string& method, const Array*& out,
                  std::string& error) {
  out = result.type() == json_spirit::array_type ? &result.get_array() : nullptr;
  if (!out) error = unexpected(method, std::string("the result is ") + kind_name(result));
  return out != nullptr;
}

// Tells a missing key apart from a wrong type; for example {"id": 5} gives "\"id\" is a number,
// not a string".
bool answer_member(const Object& result, const std::string& method, const char* key,
                   std::string& out, std::string& error) {
  if (json_spirit::object_get(result, key, out)) return true;
  const Value* v = json_spirit::object_get_value(result, key);
  error = unexpected(method, std::string("\"") + key + "\" is " +
                                 (v ? std::string(kind_name(*v)) + ", not a string" : "missing"));
  return false;
}

// The array counterpart: out points into result, so it stays valid only while that Value lives
// unchanged.
bool answer_member(const Object& result, const std::string& method, const char* key,
                   const Array*& out, std::string& error) {
  out = json_spirit::object_get_array(result, key);
  if (out) return true;
  const Value* v = json_spirit::object_get_value(result, key);
  error = unexpected(method, std::string("\"") + key + "\" is " +
                                 (v ? std::string(kind_name(*v)) + ", not an array" : "missing"));
  return false;
}

bool agent_call(const Options& options, const std::string& method, const Value& params,
                Value& result, std::string& error, Wait wait) {
  // Clearing result first means a failed call never leaves an earlier answer behind.
  result = Value();
  std::string host;
  uint16_t port = 0;
  // The --agent address is parsed on every call, so a bad address fails before any connection or
  // token read.
  if (!parse_host_port(options.agent, host, port, &error)) return false;
  const std::string token_file =
      options.token_file.empty() ? agent_token_path() : options.token_file;
  // One connection for all the requests of a command, with the token read once.
  static JSON_RPC_Client client;
  // The client is set up again, with the token file read again, only when the host or port differs
  // from the one it holds. Calls to the same address reuse the same client and token.
  if (client.port() != port || client.host() != host) {
    client.quiet(true);  // the user is told below, in sentences
    json_spirit::Secure_String token;
    if (!read_agent_token(token_file, token, error)) return false;
    if (!client.reset(host, port) || !client.bearer_token(token)) {
      error = "cannot use the agent address " + options.agent;
      return false;
    }
  }
  // Wait::UNLIMITED gives a limit of 0. Otherwise --timeout seconds are turned into milliseconds,
  // for example 30 becomes 30000.
  const long limit_ms = wait == Wait::UNLIMITED ? 0 : options.timeout_s * 1000;
  client.timeouts(CONNECT_TIMEOUT_MS, limit_ms);
  if (client.call(method, params, result)) return true;
  // An HTTP 401 is checked before the failure kinds, so a rejected token gets its own message
  // naming the token file used.
  if (client.http_status() == 401) {
    error = "the agent at " + options.agent + " refused the token in " + token_file +
            " (is it this agent's token? give another with --token-file)";
    return false;
  }
  switch (client.failure()) {
    // The agent's own message passes through unchanged; refuse can strip its "Invalid params: " or
    // "Internal error: " prefix later.
    case JSON_RPC_Client::RPC_ERROR:
      error = client.error().message;
      break;
    case JSON_RPC_Client::TIMEOUT:
      error = "the agent at " + options.agent + " did not answer " + method + " within " +
              std::to_string(options.timeout_s) + " s (wait longer with --timeout S)";
      break;
    case JSON_RPC_Client::BAD_REPLY:
      error = "the agent at " + options.agent + " sent an answer to " + method +
              " that is not JSON-RPC: " + client.detail();
      break;
    // Every other failure kind is reported as the agent being unreachable, with the client's
    // detail text.
    default:
      error = "cannot reach the agent at " + options.agent + " (" + client.detail() +
              "); is corvanta-agent running?";
  }
  return false;
}

// From stdin it reads one line, failing only when getline fails with nothing read, so a last line
// without a newline still counts. Otherwise it prompts on /dev/tty, so redirected stdin or stdout
// does not matter. Echo is off while typing and the old mode is restored afterwards.
bool read_password(bool from_stdin, const std::string& prompt, json_spirit::Secure_String& out,
                   std::string& error) {
  std::string line;
  if (from_stdin) {
    if (!std::getline(std::cin, line) && line.empty()) {
      error = "no password on standard input";
      return false;
    }
  } else {
    // Without a controlling terminal the open fails, and the message points to --password-stdin.
    int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      error =
          "no terminal to ask for the password; give it on standard input with --password-stdin";
      return false;
    }
    struct termios old, quiet;
    bool have_tty = tcgetattr(fd, &old) == 0;
    if (have_tty) {
      quiet = old;
      quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
      // TCSAFLUSH also discards input typed before the prompt appeared.
      tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    (void)!write(fd, prompt.data(), prompt.size());
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    if (have_tty) tcsetattr(fd, TCSAFLUSH, &old);
    (void)!write(fd, "\n", 1);
    close(fd);
  }
  // Drops a trailing carriage return from input with CRLF line ends.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) {
    std::fill(line.begin(), line.end(), '\0');
    error = "the password is empty";
    return false;
  }
  // After copying into the Secure_String, the plain std::string is overwritten with zeros so it
  // does not keep the text.
  out.assign(line.data(), line.size());
  std::fill(line.begin(), line.end(), '\0');
  return true;
}

// Returns false without asking when stdin is not a terminal or /dev/tty cannot be opened, so
// scripts never confirm by accident. Only "y", "Y" and "yes" accept; "Yes" or an empty line is a
// no.
bool confirm_on_terminal(const std::string& question) {
  if (!isatty(STDIN_FILENO)) return false;
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool terminal = isatty(fd);
  std::string answer;
  if (terminal) {
    std::string text = question + " [y/N] ";
    (void)!write(fd, text.data(), text.size());
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') answer.push_back(c);
  }
  close(fd);
  return terminal && (answer == "y" || answer == "Y" || answer == "yes");
}

std::string human_size(uint64_t bytes) {
  return corvanta::Pretty_Formatter::format_size(bytes);
}

std::string time_text(int64_t t) {
  // Zero or a negative time prints "-". Otherwise the time is shown in local time, such as
  // "2024-01-31 13:05:00".
  if (t <= 0) return "-";
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  localtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The pointers point into a, so they are valid only while that array lives unchanged; non-object
// entries are skipped.
std::vector<const Object*> objects(const Array& a) {
  std::vector<const Object*> out;
  for (auto& v : a)
    if (v.type() == json_spirit::obj_type) out.push_back(&v.get_obj());
  return out;
}

int fail(const std::string& what) {
  fprintf(stderr, "corvanta: %s\n", what.c_str());
  return EXIT_FAILED;
}

// Strips one leading "Invalid params: " or "Internal error: " from an agent error. For example
// "Invalid params: no such set" prints as "corvanta: no such set".
int refuse(const std::string& error) {
  for (const char* prefix : {"Invalid params: ", "Internal error: "})
    if (error.rfind(prefix, 0) == 0) return fail(error.substr(strlen(prefix)));
  return fail(error);
}

int usage_error(const std::string& what, const char* usage) {
  fprintf(stderr, "corvanta: %s\nUsage: corvanta %s\n", what.c_str(), usage);
  return EXIT_USAGE;
}

void print_json(const Value& v) {
  printf("%s\n", json_spirit::write_formatted(v).c_str());
}

std::string str_of(const Object& o, const char* key) {
  std::string s;
  json_spirit::object_get(o, key, s);
  return s;
}

// Handles the first matching entry, either "NAME VALUE" (both removed) or "NAME=VALUE" (one
// removed). When NAME is the last entry it sets missing_value, returns false and leaves args as
// they are. missing_value is never cleared, so one flag can collect several options. value is
// untouched when NAME is absent, which keeps a preset default such as the "443" port.
bool take_option(std::vector<std::string>& args, const std::string& name, std::string& value,
                 bool& missing_value) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      if (i + 1 >= args.size()) {
        missing_value = true;
        return false;
      }
      value = args[i + 1];
      args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
      return true;
    }
    if (args[i].rfind(name + "=", 0) == 0) {
      value = args[i].substr(name.size() + 1);
      args.erase(args.begin() + static_cast<long>(i));
      return true;
    }
  }
  return false;
}

// Removes only the first occurrence, so a repeated flag leaves a copy that leftover_option then
// reports as an unknown option.
bool take_flag(std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i] == name) {
      args.erase(args.begin() + static_cast<long>(i));
      return true;
    }
  return false;
}

// Any entry longer than two characters that starts with "--" counts. A bare "--" or a single-dash
// entry passes through as a positional.
std::string leftover_option(const std::vector<std::string>& args) {
  for (auto& a : args)
    if (a.size() > 2 && a.compare(0, 2, "--") == 0) return a;
  return std::string();
}

// Calls method with an empty params object and requires an object answer with an array under key.
// list points into result, so the caller must keep result alive while using it.
bool agent_list(const Options& o, const char* method, const char* key, Value& result,
                const Array*& list, std::string& error) {
  const Object* answer = nullptr;
  return agent_call(o, method, Value(Object()), result, error) &&
         answer_object(result, method, answer, error) &&
         answer_member(*answer, method, key, list, error);
}

// Matches key against each listed platform's uuid or name and takes the first match. Entries
// without a uuid are skipped, so an empty key cannot match them.
bool platform_uuid(const Options& o, const std::string& key, std::string& uuid,
                   std::string& error) {
  Value result;
  const Array* list = nullptr;
  if (!agent_list(o, "platform.list", "platforms", result, list, error)) return false;
  for (const Object* p : objects(*list))
    if (!str_of(*p, "uuid").empty() && (str_of(*p, "uuid") == key || str_of(*p, "name") == key)) {
      uuid = str_of(*p, "uuid");
      return true;
    }
  error = "no platform named '" + key + "' (see: corvanta platform list)";
  return false;
}

namespace {

const char* U_ADD =
    "platform add NAME --host HOST [--port PORT] [--ssl|--no-ssl] --user USER "
    "[--password-stdin] [--storages FILE]";

int cmd_platform_add(const Options& o, std::vector<std::string>& args) {
  // The port defaults to "443" unless --port replaces it.
  std::string host, port_text = "443", user, storages_file;
  bool missing = false;
  take_option(args, "--host", host, missing);
  take_option(args, "--port", port_text, missing);
  take_option(args, "--user", user, missing);
  take_option(args, "--storages", storages_file, missing);
  bool no_ssl = take_flag(args, "--no-ssl");
  // SSL is on unless --no-ssl is given without --ssl; giving both leaves it on.
  bool ssl = take_flag(args, "--ssl") || !no_ssl;
  bool from_stdin = take_flag(args, "--password-stdin");
  // A single check after all the takes, because the four options share one missing flag.
  if (missing) return usage_error("an option is missing its value", U_ADD);
  if (!leftover_option(args).empty())
    return usage_error("unknown option " + leftover_option(args), U_ADD);
  if (args.size() != 1) return usage_error("give one platform NAME", U_ADD);
  if (host.empty() || user.empty()) return usage_error("--host and --user are required", U_ADD);
  uint16_t port = 0;
  if (!parse_port(port_text, port))
    return usage_error("--port must be a number from 1 to 65535", U_ADD);

  Array storages;
  // The whole file is read and must parse as a JSON array, or the command fails before contacting
  // the agent.
  if (!storages_file.empty()) {
    FILE* f = fopen(storages_file.c_str(), "r");
    if (!f) return fail("cannot read '" + storages_file + "': " + strerror(errno));
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    Value v;
    std::string perr;
    if (!json_spirit::read(text, v, &perr) || v.type() != json_spirit::array_type)
      return fail("'" + storages_file + "' must hold a JSON array of storages" +
                  (perr.empty() ? "" : ": " + perr));
    storages = v.get_array();
  }

  std::string error;
  Value key;
  const Object* key_answer = nullptr;
  std::string pem;
  // The agent's public key is fetched before the password prompt, so an unreachable agent or an
  // empty key fails without asking for the password.
  if (!agent_call(o, "agent.pubkey", Value(Object()), key, error) ||
      !answer_object(key, "agent.pubkey", key_answer, error) ||
      !answer_member(*key_answer, "agent.pubkey", "public_key", pem, error))
    return fail(error);
  if (pem.empty()) return fail("the agent gave no public key");

  json_spirit::Secure_String password;
  if (!read_password(from_stdin, "Password for " + user + "@" + host + ": ", password, error))
    return fail(error);
  std::string cipher;
  // The password leaves the process only as rsa_encrypt_base64's output under the agent's key.
  if (!rsa_encrypt_base64(pem, password.view(), cipher, &error)) return fail(error);
  // Ceph keys in the storages file are encrypted the same way before sending.
  for (auto& s : storages) {
    // Non-object entries, and objects without a non-empty string "password", are sent unchanged.
    if (s.type() != json_spirit::obj_type) continue;
    Object& so = s.get_obj();
    std::string secret;
    if (json_spirit::object_get(so, "password", secret) && !secret.empty()) {
      std::string enc;
      if (!rsa_encrypt_base64(pem, secret, enc, &error)) return fail(error);
      so.set("password", enc);
    }
    // Zeroes the plain copy of each secret once it has been encrypted or found empty.
    std::fill(secret.begin(), secret.end(), '\0');
  }
  Object params;
  params.set("name", args[0]);
  params.set("host", host);
  params.set("port", static_cast<int>(port));
  params.set("ssl", ssl);
  params.set("username", user);
  params.set("password", cipher);
  params.set("storages", std::move(storages));
  Value result;
  const Object* added = nullptr;
  std::string uuid;
  if (!agent_call(o, "platform.add", Value(std::move(params)), result, error) ||
      !answer_object(result, "platform.add", added, error) ||
      !answer_member(*added, "platform.add", "uuid", uuid, error))
    return fail(error);
  if (o.json)
    print_json(result);
  else
    printf("Added platform %s (%s)\n", args[0].c_str(), uuid.c_str());
  return EXIT_OK;
}

int cmd_platform_list(const Options& o, std::vector<std::string>& args) {
  if (!args.empty()) return usage_error("platform list takes no arguments", "platform list");
  Value result;
  std::string error;
  const Array* list = nullptr;
  if (!agent_list(o, "platform.list", "platforms", result, list, error)) return fail(error);
  if (o.json) {
    print_json(result);
    return EXIT_OK;
  }
  if (list->empty()) {
    printf("No platforms. Add one with: corvanta platform add NAME --host HOST --user USER\n");
    return EXIT_OK;
  }
  printf("%-20s %-28s %-16s %-8s %s\n", "NAME", "ADDRESS", "USER", "STORAGES", "UUID");
  for (const Object* pp : objects(*list)) {
    const Object& p = *pp;
    int64_t port = 0;
    bool ssl = false;
    json_spirit::object_get(p, "port", port);
    json_spirit::object_get(p, "ssl", ssl);
    const Array* st = json_spirit::object_get_array(p, "storages");
    std::string addr =
        std::string(ssl ? "https://" : "http://") + str_of(p, "host") + ":" + std::to_string(port);
    printf("%-20s %-28s %-16s %-8zu %s\n", str_of(p, "name").c_str(), addr.c_str(),
           str_of(p, "username").c_str(), st ? st->size() : 0, str_of(p, "uuid").c_str());
  }
  return EXIT_OK;
}

int cmd_platform_remove(const Options& o, std::vector<std::string>& args) {
  const char* usage = "platform remove NAME|UUID";
  if (args.size() != 1) return usage_error("give one platform name or uuid", usage);
  Object params;
  params.set("uuid", args[0]);
  Value result;
  std::string error, name;
  const Object* removed = nullptr;
  if (!agent_call(o, "platform.remove", Value(std::move(params)), result, error) ||
      !answer_object(result, "platform.remove", removed, error) ||
      !answer_member(*removed, "platform.remove", "name", name, error))
    return fail(error);
  if (o.json)
    print_json(result);
  else
    printf("Removed platform %s\n", name.c_str());
  return EXIT_OK;
}

int cmd_instances(const Options& o, std::vector<std::string>& args) {
  if (!args.empty()) return usage_error("instances takes no arguments", "instances");
  Value result;
  std::string error;
  const Array* list = nullptr;
  if (!agent_list(o, "instance.probe", "instances", result, list, error)) return fail(error);
  if (o.json) {
    print_json(result);
    return EXIT_OK;
  }
  if (list->empty()) {
    printf("No instances (is the module loaded? see the agent's log)\n");
    return EXIT_OK;
  }
  printf("%-20s %-10s %-10s %s\n", "NAME", "TYPE", "STATE", "OPTIONS");
  for (const Object* ip : objects(*list)) {
    const Object& i = *ip;
    const Value* opts = json_spirit::object_get_value(i, "options");
    printf("%-20s %-10s %-10s %s\n", str_of(i, "name").c_str(), str_of(i, "type").c_str(),
           str_of(i, "state").c_str(), opts ? json_spirit::write(*opts).c_str() : "{}");
  }
  return EXIT_OK;
}

int cmd_login_test(const Options& o, std::vector<std::string>& args) {
  const char* usage = "login-test PLATFORM";
  if (args.size() != 1) return usage_error("give one platform", usage);
  std::string uuid, error;
  // The name or uuid is resolved first, so an unknown platform fails before any cnware call.
  if (!platform_uuid(o, args[0], uuid, error)) return fail(error);
  Object q;
  q.set("uuid", uuid);
  q.set("type", "host");
  Value login, result;
  const Object* record = nullptr;
  if (!agent_call(o, "cnware.query", Value(std::move(q)), login, error) ||
      !answer_object(login, "cnware.query", record, error))
    return fail(error);
  // The whole answer of the host query is passed unchanged as the params of cnware.login.
  if (!agent_call(o, "cnware.login", login, result, error))
    return fail("login to " + args[0] + " failed: " + explain_error(error));
  const Object* answer = nullptr;
  std::string version;
  // A successful login must still carry a string "version", or the command fails.
  if (!answer_object(result, "cnware.login", answer, error) ||
      !answer_member(*answer, "cnware.login", "version", version, error))
    return fail(error);
  if (o.json)
    print_json(result);
  else
    printf("Login to %s succeeded; CNware version %s\n", args[0].c_str(), version.c_str());
  return EXIT_OK;
}

const char* U_LS = "ls PLATFORM [--view hosts|groups|storages|tags|recovery] [TYPE MOID]";

int cmd_ls(const Options& o, std::vector<std::string>& args) {
  std::string view = "hosts";
  bool missing = false;
  take_option(args, "--view", view, missing);
  if (missing || !leftover_option(args).empty())
    return usage_error(missing ? "--view needs a value" : "unknown option " + leftover_option(args),
                       U_LS);
  // TYPE and MOID go together: one or three positionals. When they are omitted, empty strings are
  // sent for both.
  if (args.size() != 1 && args.size() != 3)
    return usage_error("give a platform, and optionally a TYPE and MOID", U_LS);
  // The view is checked locally with is_view_name, so a bad view never reaches the agent.
  if (!is_view_name(view)) return usage_error("unknown view '" + view + "'", U_LS);
  std::string uuid, error;
  if (!platform_uuid(o, args[0], uuid, error)) return fail(error);
  Object params;
  params.set("uuid", uuid);
  params.set("subtype", "inventory");
  params.set("view", view);
  params.set("type", args.size() == 3 ? args[1] : "");
  params.set("moid", args.size() == 3 ? args[2] : "");
  Value result;
  const Array* items = nullptr;
  if (!agent_call(o, "cnware.list", Value(std::move(params)), result, error))
    return fail(explain_error(error));
  if (!answer_array(result, "cnware.list", items, error)) return fail(error);
  if (o.json)
    print_json(result);
  else
    print_items(*items);
  return EXIT_OK;
}

const char* U_SEARCH = "search PLATFORM TYPE NAME [--view VIEW] [--moid MOID]";

int cmd_search(const Options& o, std::vector<std::string>& args) {
  std::string view = "hosts", moid;
  bool missing = false;
  take_option(args, "--view", view, missing);
  take_option(args, "--moid", moid, missing);
  if (missing || !leftover_option(args).empty())
    return usage_error(
        missing ? "an option is missing its value" : "unknown option " + leftover_option(args),
        U_SEARCH);
  // --view and --moid are optional, but exactly three positionals are required: platform, TYPE and
  // NAME.
  if (args.size() != 3) return usage_error("give a platform, a TYPE and a NAME", U_SEARCH);
  if (!is_view_name(view)) return usage_error("unknown view '" + view + "'", U_SEARCH);
  std::string uuid, error;
  if (!platform_uuid(o, args[0], uuid, error)) return fail(error);
  Object params;
  params.set("uuid", uuid);
  params.set("subtype", "search");
  params.set("view", view);
  params.set("moid", moid);
  params.set("search_type", args[1]);
  params.set("name", args[2]);
  Value result;
  const Array* items = nullptr;
  if (!agent_call(o, "cnware.list", Value(std::move(params)), result, error))
    return fail(explain_error(error));
  if (!answer_array(result, "cnware.list", items, error)) return fail(error);
  if (o.json)
    print_json(result);
  else
    print_items(*items);
  return EXIT_OK;
}

const char* U_SETS = "sets PLATFORM [--vm NAME]";

// The platform's backup sets in the storage service's catalog, oldest first.
int cmd_sets(const Options& o, std::vector<std::string>& args) {
  std::string vm;
  bool missing = false;
  take_option(args, "--vm", vm, missing);
  if (missing) return usage_error("--vm needs a machine name or id", U_SETS);
  if (!leftover_option(args).empty())
    return usage_error("unknown option " + leftover_option(args), U_SETS);
  if (args.size() != 1) return usage_error("give one platform", U_SETS);
  Object params;
  params.set("platform", args[0]);
  if (!vm.empty()) params.set("vm", vm);
  Value result;
  std::string error;
  const Object* answer = nullptr;
  const Array* sets = nullptr;
  // Start errors go through refuse, which drops the JSON-RPC prefixes; a malformed answer goes
  // through fail.
  if (!agent_call(o, "catalog.sets", Value(std::move(params)), result, error)) return refuse(error);
  if (!answer_object(result, "catalog.sets", answer, error) ||
      !answer_member(*answer, "catalog.sets", "sets", sets, error))
    return fail(error);
  if (o.json) {
    // --json prints only the sets array, not the whole answer object.
    print_json(Value(*sets));
    return EXIT_OK;
  }
  if (sets->empty()) {
    if (vm.empty())
      printf("No backup sets of platform %s\n", args[0].c_str());
    else
      printf("No backup sets of machine %s on platform %s\n", vm.c_str(), args[0].c_str());
    return EXIT_OK;
  }
  // SET is what "corvanta restore" takes; CHAIN (the first set of the
  // chain, shortened) groups a full backup with its incrementals.
  printf("%-36s %-8s %-12s %-19s %10s %10s %-8s %s\n", "SET", "CHAIN", "TYPE", "TIME", "SIZE",
         "STORED", "VERIFY", "MACHINE");
  bool damaged = false;
  for (const Object* sp : objects(*sets)) {
    const Object& s = *sp;
    int64_t start = 0;
    uint64_t size = 0, stored = 0;
    json_spirit::object_get(s, "start_time", start);
    json_spirit::object_get(s, "size", size);
    json_spirit::object_get(s, "stored_size", stored);
    // The outcome of the set's last verify: "-" when never verified.
    std::string verify = "-";
    if (const Object* v = json_spirit::object_get_object(s, "verify"))
      verify = str_of(*v, "state") == "damaged" ? "DAMAGED" : str_of(*v, "state");
    damaged = damaged || verify == "DAMAGED";
    printf("%-36s %-8s %-12s %-19s %10s %10s %-8s %s\n", str_of(s, "uuid").c_str(),
           str_of(s, "incarnation").substr(0, 8).c_str(), str_of(s, "type").c_str(),
           time_text(start).c_str(), human_size(size).c_str(), human_size(stored).c_str(),
           verify.c_str(), str_of(s, "vm_name").c_str());
  }
  // The note is printed once after the table, only when at least one row showed DAMAGED.
  if (damaged)
    printf(
        "DAMAGED sets failed their last verify (corvanta verify shows why); a restore from "
        "them is refused.\n");
  return EXIT_OK;
}

}  // namespace

// Both tables are function-local statics. The lambda runs once, on the first call, and appends the
// job commands, the catalog commands, backup and restore after this file's table in that order.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"platform add", U_ADD, cmd_platform_add},
      {"platform list", "platform list", cmd_platform_list},
      {"platform remove", "platform remove NAME|UUID", cmd_platform_remove},
      {"login-test", "login-test PLATFORM", cmd_login_test},
      {"ls", U_LS, cmd_ls},
      {"search", U_SEARCH, cmd_search},
      {"instances", "instances", cmd_instances},
      {"sets", U_SETS, cmd_sets},
  };
  static const std::vector<Command> all = [] {
    std::vector<Command> t = table;
    for (auto& c : job_commands()) t.push_back(c);
    for (auto& c : catalog_commands()) t.push_back(c);
    t.push_back(backup_command());
    t.push_back(restore_command());
    return t;
  }();
  return all;
}

// Each command's usage line comes from commands(), so the help lists every command once in table
// order.
std::string usage_text() {
  std::string s =
      "Usage: corvanta [--agent HOST:PORT] [--token-file FILE] [--timeout S] [--json] COMMAND ...\n"
      "  --agent HOST:PORT  the agent (default $CORVANTA_AGENT_ADDRESS or 127.0.0.1:7780)\n"
      "  --token-file FILE  the agent's token (default: the agent's own, " +
      agent_token_path() +
      ")\n"
      "  --timeout S        seconds a request may take (default 30)\n"
      "  --json             print results as JSON (for scripts)\n"
      "Commands:\n";
  // Each usage string is printed after "corvanta ", the same way usage_error prints it.
  for (auto& c : commands()) s += std::string("  corvanta ") + c.usage + "\n";
  s += "Exit codes: 0 success, 1 failure, 2 usage error.\n";
  return s;
}

}  // namespace corvanta::cli
