#include "vyx/parsers/thermo_bridge.h"

#include <mutex>

namespace karvost::vyx::thermo {

namespace detail {
// Defined in thermo_parser.cpp: forgets whether the reader is enabled.
void reset_thermo_reader_state();
}  // namespace detail

namespace {

std::mutex& loader_mutex() {
  static std::mutex m;
  return m;
}

ThermoBridgeLoader& loader_slot() {
  static ThermoBridgeLoader loader;
  return loader;
}

// The bridge is not part of this build.
std::shared_ptr<const ThermoBridge> no_bridge() { return nullptr; }

}  // namespace

ThermoBridgeLoader thermo_bridge_loader() {
  std::lock_guard lock(loader_mutex());
  return loader_slot() ? loader_slot() : ThermoBridgeLoader(no_bridge);
}

void set_thermo_bridge_loader(ThermoBridgeLoader loader) {
  {
    std::lock_guard lock(loader_mutex());
    loader_slot() = std::move(loader);
  }
  detail::reset_thermo_reader_state();
}

}  // namespace karvost::vyx::thermo
