/*
 * Exports one make and gobble pair each for the backup and restore servant handlers.
 */
#include "module/exports/factory.h"
#include "module/servant/backup_handler.h"
#include "module/servant/restore_handler.h"

CNWARE_FACTORY_DEFINE(CNware_Backup_Servant_Handler, cnware::Backup_Handler)
CNWARE_FACTORY_DEFINE(CNware_Restore_Servant_Handler, cnware::Restore_Handler)
