// How the command line shows the module's inventory answers: a table of
// items with each kind's extra attributes in plain words and human units,
// and the module's error messages with a hint of what to do. Stateless.
#pragma once

#include "json/value.h"

#include <string>

namespace corvanta::cli {

// Prints the item array of "cnware.list" as a table ("+" marks nodes that
// can be expanded); elements that are not objects are skipped.
void print_items(const json_spirit::Array& items);

// The agent's error message followed, for the module's known messages, by a
// line saying what it means and what to try.
std::string explain_error(const std::string& message);

// The view names of the inventory.
bool is_view_name(const std::string& view);

}  // namespace corvanta::cli
