/*
 * Exports one make and gobble pair each for the JSON-RPC login and list handlers of the web
 * services agent.
 */
#include "module/exports/factory.h"
#include "module/websvcs_agent/cnware_list_handler.h"
#include "module/websvcs_agent/cnware_login_handler.h"

CNWARE_FACTORY_DEFINE(JSON_RPC_CNware_Login_Handler, cnware::JSON_RPC_CNware_Login_Handler)
CNWARE_FACTORY_DEFINE(JSON_RPC_CNware_List_Handler, cnware::JSON_RPC_CNware_List_Handler)
