// Test_Root: a private CORVANTA_ROOT for one test (a Temp_Root named in the
// environment while it lives), removed afterwards.
#pragma once

#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class Test_Root : public test_support::Temp_Root {
 public:
  Test_Root() : Temp_Root("corvanta-root") { setenv("CORVANTA_ROOT", path().c_str(), 1); }
  ~Test_Root() { unsetenv("CORVANTA_ROOT"); }
};
