// The JSON value model in one include: values, reading and writing, typed
// lookups and JSON Pointer.
#pragma once

#include "json/lookup.h"
#include "json/read_write.h"
#include "json/update.h"
#include "json/value.h"
