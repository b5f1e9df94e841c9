/*
 * Exports the make and gobble pair that loads the CNware job creator.
 */
#include "module/exports/factory.h"
#include "module/job/job_creator.h"

CNWARE_FACTORY_DEFINE(CNware_Job_Creator, cnware::CNware_Job_Creator)
