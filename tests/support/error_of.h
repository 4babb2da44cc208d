#pragma once
// The message of the exception a call throws, for tests that compare error
// texts.
#include <exception>
#include <functional>
#include <string>

namespace karvost::testing {

// The what() of whatever `f` throws, or an empty string when it returns.
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

}  // namespace karvost::testing
