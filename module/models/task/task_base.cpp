/*
 * Defines Task_Base's virtual destructor out of line, giving the class one home.
 */
#include "module/models/task/task_base.h"

Task_Base::~Task_Base() = default;
