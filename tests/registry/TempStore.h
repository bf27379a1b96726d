#pragma once
// A fresh store file per test, named by the override variable, so that the
// classes' default constructors use it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "Registry.h"

class TempStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "jaq-reg-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    file_ = (dir_ / "store" / "registry.sqlite").string();
    ::setenv(reg::kRegistryFileVariable, file_.c_str(), 1);
  }
  void TearDown() override {
    reg::SetWriteHook(nullptr);
    ::unsetenv(reg::kRegistryFileVariable);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
  std::string file_;
};
