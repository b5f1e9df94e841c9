// parse_host_port: reads "HOST:PORT" ("[v6addr]:PORT" for an IPv6 address)
// as every program of the system takes an address on its command line or in
// its configuration. The port must be a decimal number from 1 to 65535 (or 0
// when allow_zero: "pick a free port"); the host must not be empty. On
// failure, error (when given) says what is wrong, in words for a person, and
// host and port are left as they were. Pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace corvanta {

bool parse_host_port(const std::string& text, std::string& host, uint16_t& port,
                     std::string* error = nullptr, bool allow_zero = false);

// Reads a port alone ("7781"), with the same rules.
bool parse_port(const std::string& text, uint16_t& port, std::string* error = nullptr,
                bool allow_zero = false);

// "HOST:PORT", with brackets around a host that holds ':'.
std::string format_host_port(const std::string& host, uint16_t port);

}  // namespace corvanta
