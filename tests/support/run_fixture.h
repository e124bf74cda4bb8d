// A fresh run on the fake platform for each test (see fake_run.h); a test
// that needs another run, or other arguments, calls start_fake_run again.
#pragma once

#include "support/fake_run.h"

#include <gtest/gtest.h>

class RunTest : public ::testing::Test {
  protected:
    RunTest() { start_fake_run(run); }

    RunContext run;
};
