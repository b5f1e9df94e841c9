/*
 * Creates the instance handler through its C factory and destroys it through its gobbler, the pair
 * ACE uses for a dynamically loaded service, and checks what the handler reports. Probing replaces
 * any earlier proxy entry in the instance map with a new one and leaves other entries alone.
 * get_state answers "enabled" for every name tried, and logon returns 0.
 */
#include "host/framework/instance_handler.h"

#include <ace/Service_Config.h>
#include <gtest/gtest.h>

// Declared with C linkage to match the names the factory and gobbler are exported under.
extern "C" ACE_Service_Object* _make_CNware_Instance_Handler(ACE_Service_Object_Exterminator*);
extern "C" void _gobble_CNware_Instance_Handler(void*);

TEST(CNwareInstanceHandler, MadeByItsFactoryAndDestroyedByItsGobbler) {
  ACE_Service_Object_Exterminator gobbler = nullptr;
  ACE_Service_Object* service = _make_CNware_Instance_Handler(&gobbler);
  ASSERT_NE(service, nullptr);
  // The factory writes its gobbler into the slot it is given, so the caller can destroy the
  // service with the matching function.
  EXPECT_EQ(gobbler, &_gobble_CNware_Instance_Handler);
  auto* handler = dynamic_cast<corvanta::Instance_Handler*>(service);
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->name(), "cnware");

  corvanta::Instance_Map instances;
  instances["Other"] = std::make_shared<corvanta::Instance>();
  ASSERT_EQ(handler->probe_instances(instances), 0);
  corvanta::Instance_Ptr first = instances.at("CNware_Proxy");
  ASSERT_EQ(handler->probe_instances(instances), 0);
  EXPECT_EQ(instances.size(), 2u);  // one proxy, the other entry kept
  const corvanta::Instance_Ptr& proxy = instances.at("CNware_Proxy");
  EXPECT_NE(proxy, first);  // a fresh instance from the second probe
  EXPECT_EQ(proxy->type, "cnware");
  EXPECT_EQ(proxy->name, "CNware_Proxy");
  EXPECT_EQ(proxy->uuid, "");
  EXPECT_EQ(proxy->options.size(), 1u);
  EXPECT_TRUE(proxy->options.at("is_proxy").get_bool());
  EXPECT_TRUE(proxy->logon_options.empty());

  for (const char* name : {"CNware_Proxy", "Other", ""}) {
    std::string state;
    EXPECT_EQ(handler->get_state(name, state), "enabled");
  }
  EXPECT_EQ(handler->logon("", "", "", nullptr), 0);
  // The service is released through the gobbler rather than delete.
  gobbler(service);

  // Without a gobbler slot the factory still makes the service.
  ACE_Service_Object* plain = _make_CNware_Instance_Handler(nullptr);
  ASSERT_NE(plain, nullptr);
  _gobble_CNware_Instance_Handler(plain);
}
