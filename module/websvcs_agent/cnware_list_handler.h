// JSON_RPC_CNware_List_Handler: the console's inventory of one CNware
// platform. Params {"uuid", "subtype": "inventory"|"search", "view", "moid",
// "type" | "search_type" and "name"}; the result is the item array of the
// Lister. Each request logs in with the platform record's connection and
// drops it at the end. init() reads "--slots N" and opens the mount limit
// manager, fini() closes it. Requests share nothing; any number may run at
// once on the JSON-RPC pool threads.
#pragma once

#include "host/framework/json_rpc.h"

namespace cnware {

class JSON_RPC_CNware_List_Handler : public corvanta::JSON_RPC_Thread_Pool_Handler_Impl {
 public:
  static constexpr const char* SUBTYPE_INVENTORY = "inventory";
  static constexpr const char* SUBTYPE_SEARCH = "search";

  JSON_RPC_CNware_List_Handler() : JSON_RPC_Thread_Pool_Handler_Impl(RAW) {}
  ~JSON_RPC_CNware_List_Handler() override = default;

  // Always 0 (a manager that fails to open is logged).
  int init(int argc, ACE_TCHAR* argv[]) override;
  int fini() override;
  int handle_request(corvanta::JSON_RPC_Channel* channel,
                     const json_spirit::Object& request) override;
};

}  // namespace cnware
