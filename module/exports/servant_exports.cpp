#include "module/exports/factory.h"
#include "module/servant/backup_handler.h"

CNWARE_FACTORY_DEFINE(CNware_Backup_Servant_Handler, cnware::Backup_Handler)
