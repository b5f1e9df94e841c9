// File and process helpers of the host.
//
// read_all / read_line read a whole file, or its first line without the line
// break, into text; with rooted the path goes under CORVANTA_ROOT first
// (Path_Conf::rooted). True on success; on failure text is unchanged and
// errno tells why. Thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace corvanta {

bool read_all(const std::string& path, std::string& text, bool rooted);
bool read_line(const std::string& path, std::string& text, bool rooted);

// Writes text to path atomically and durably with the given mode
// (write_file_durable of host/durable_file.h). True on success; logs its failure.
bool write_file_atomic(const std::string& path, std::string_view text, unsigned mode);

// The environment and command line of a process to be started. Variables not
// set here come from the starting process's own environment.
struct Process_Options {
  std::string program;
  std::map<std::string, std::string> env;

  // The value the process will see: the one set here, else the inherited one.
  bool get_env(const std::string& name, std::string& value) const;
};

// Puts value in front of the variable (":"-separated, as for search paths).
// False with errno EINVAL for an empty name or value.
bool prepend_process_options_env(Process_Options& options, const std::string& variable,
                                 const std::string& value);

}  // namespace corvanta
