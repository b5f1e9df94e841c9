/*
 * Exports the make and gobble pair that loads CNware_Instance_Handler.
 */
#include "module/exports/factory.h"
#include "module/instance/cnware_instance_handler.h"

CNWARE_FACTORY_DEFINE(CNware_Instance_Handler, CNware_Instance_Handler)
