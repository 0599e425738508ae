#pragma once
// A fresh directory for each test of the client's files.
#include <gtest/gtest.h>

#include <filesystem>

#include "kit/temp_dir.hpp"

namespace quorsa::testing {

class TempDirTest : public ::testing::Test {
protected:
    kit::TempDir temp_{"quorsa-client"};
    const std::filesystem::path& dir_ = temp_.path();
};

}  // namespace quorsa::testing
