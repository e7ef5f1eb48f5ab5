#pragma once
// The back ends the engine's tests run on: the CPU always, and CUDA where its
// library loads and a device answers. Tests take the back end's name as
// their parameter and skip, saying why, when it cannot run here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backends/backend_loader.h"
#include "gpu/device.h"

namespace test_support {

// The CUDA back end, or null with the reason.
inline const backend_ops* cuda_backend_for_tests(std::string* why) {
#ifdef CUDA_BACKEND_LIBRARY
  if (!cuda_driver_present()) {
    *why = "no CUDA driver on this machine";
    return nullptr;
  }
  const backend_ops* ops = nullptr;
  const engine_status loaded = load_cuda_backend_from(CUDA_BACKEND_LIBRARY, &ops);
  if (!loaded.ok()) {
    *why = loaded.message;
    return nullptr;
  }
  const engine_status probe = ops->probe();
  if (!probe.ok()) {
    *why = "no CUDA device answers: " + describe(probe);
    return nullptr;
  }
  return ops;
#else
  *why = "this build has no CUDA back end";
  return nullptr;
#endif
}

inline const backend_ops* backend_named(const std::string& name, std::string* why) {
  if (name == "cpu") return &cpu_backend();
  return cuda_backend_for_tests(why);
}

inline const std::vector<std::string>& backend_names() {
  static const std::vector<std::string> names = {"cpu", "cuda"};
  return names;
}

}  // namespace test_support

// Fails the test with the status's description unless it is a success.
#define ASSERT_STATUS_OK(expr)                                        \
  do {                                                                \
    const engine_status assert_status_ = (expr);                      \
    ASSERT_TRUE(assert_status_.ok()) << describe(assert_status_);     \
  } while (0)
#define EXPECT_STATUS_OK(expr)                                        \
  do {                                                                \
    const engine_status expect_status_ = (expr);                      \
    EXPECT_TRUE(expect_status_.ok()) << describe(expect_status_);     \
  } while (0)

// A test over one back end; ops() is its table.
class BackendTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string why;
    ops_ = test_support::backend_named(GetParam(), &why);
    if (!ops_) GTEST_SKIP() << GetParam() << " back end not run: " << why;
  }
  const backend_ops& ops() const { return *ops_; }

 private:
  const backend_ops* ops_ = nullptr;
};

inline std::string backend_param_name(const testing::TestParamInfo<std::string>& info) { return info.param; }
