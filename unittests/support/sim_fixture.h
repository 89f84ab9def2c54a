// Base fixture of the unit tests: a fresh simulated card and an empty log
// for each test; afterwards no PCM, mixer or parameter handle may be open.
// Each test runs in its own process under ctest, so state the library keeps
// for the process (the remembered card) starts fresh too.
#pragma once

#include <gtest/gtest.h>

#include "simcard.h"
#include "support/log_capture.h"
#include "support/thread_count.h"

class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        simcard_reset();
        log_clear();
        thread_count_reset();
    }
    void TearDown() override {
        EXPECT_EQ(0, simcard_wait_idle(5000)) << "a PCM handle was left open";
        EXPECT_EQ(0u, simcard_open_mixers()) << "a mixer handle was left open";
        EXPECT_EQ(0u, simcard_open_params()) << "pcm_params were not freed";
    }
};
