// How the command line shows the module's inventory answers: a table of
// items with each kind's extra attributes in plain words and human units,
// and the module's error messages with a hint of what to do. Stateless.
#pragma once

#include "apps/cli/cli.h"
#include "json/value.h"

#include <string>

namespace corvanta::cli {

// Prints the item array of "cnware.list" as a table ("+" marks nodes that
// can be expanded); elements that are not objects are skipped.
void print_items(const json_spirit::Array& items);

// The agent's error message followed, for the module's known messages, by a
// line saying what it means and what to try.
std::string explain_error(const std::string& message);

// One item of the inventory: its id, name, type and extended attributes.
struct Inventory_Item {
  std::string id, name, type;
  json_spirit::Object attrs;
};

// The items of type whose name contains name ("cnware.list" search in the
// hosts view, within the host moid for the types searched per host); items
// points into result.
bool search_inventory(const Options& o, const std::string& platform, const std::string& type,
                      const std::string& name, const std::string& moid, json_spirit::Value& result,
                      const json_spirit::Array*& items, std::string& error);

// The inventory item of type that key names: its id, else the one item of
// that exact name (within the host moid for the types searched per host).
// An unknown or ambiguous key is an error naming the choices.
bool find_inventory_item(const Options& o, const std::string& platform,
                         const std::string& platform_name, const std::string& type,
                         const std::string& key, Inventory_Item& out, std::string& error,
                         const std::string& moid = "");

// The view names of the inventory.
bool is_view_name(const std::string& view);

}  // namespace corvanta::cli
