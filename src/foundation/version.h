#pragma once
// The application's version text, shown in the start-up banner.
#include <string_view>

namespace karvost::foundation {

inline constexpr std::string_view APP_VERSION = "0.4.1";

}  // namespace karvost::foundation
