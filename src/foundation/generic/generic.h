#pragma once
// The generic utility package: general-purpose helpers that the system
// may use. Everything is a free function or a small scope object without
// shared state, unless its comment says otherwise.
#include <string_view>

#include "foundation/generic/collections.h"
#include "foundation/generic/encodings.h"
#include "foundation/generic/files.h"
#include "foundation/generic/timing.h"
#include "foundation/generic/types.h"

namespace karvost::foundation::generic {

// The version text of this utility package itself, which keeps its own
// numbering; the application's version is APP_VERSION (foundation/version.h).
inline constexpr std::string_view VERSION = "0.2.4";

}  // namespace karvost::foundation::generic
