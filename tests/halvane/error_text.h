#pragma once
// Shared by the raw-file tests: the message of the exception a call throws.
#include <exception>
#include <string>

namespace karvost::halvane::testing {

// The what() of whatever `f` throws, or "no error" when it returns.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace karvost::halvane::testing
