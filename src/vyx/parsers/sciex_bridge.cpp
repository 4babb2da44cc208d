/*
 * Keeps one process-wide bridge loader behind a mutex and describes .NET element types by name and
 * size. Installing a loader replaces the stored one and then clears the reader's remembered
 * availability. Lookups hand out a copy, with a fallback that yields null while nothing is
 * installed.
 */
#include "vyx/parsers/sciex_bridge.h"

#include <mutex>

namespace karvost::vyx::sciex {

namespace detail {
// Defined in wiff_parser.cpp: forgets whether the reader is enabled.
void reset_sciex_reader_state();
}  // namespace detail

std::string_view net_element_type_name(NetElementType type) {
  switch (type) {
    case NetElementType::Boolean: return "System.Boolean";
    case NetElementType::Char: return "System.Char";
    case NetElementType::SByte: return "System.SByte";
    case NetElementType::Byte: return "System.Byte";
    case NetElementType::Int16: return "System.Int16";
    case NetElementType::UInt16: return "System.UInt16";
    case NetElementType::Int32: return "System.Int32";
    case NetElementType::UInt32: return "System.UInt32";
    case NetElementType::Int64: return "System.Int64";
    case NetElementType::UInt64: return "System.UInt64";
    case NetElementType::Single: return "System.Single";
    case NetElementType::Double: return "System.Double";
    case NetElementType::Other: break;
  }
  // Reached for Other and for values outside the enumeration.
  return "other";
}

std::size_t net_element_size(NetElementType type) {
  switch (type) {
    case NetElementType::Boolean:
    case NetElementType::SByte:
    case NetElementType::Byte: return 1;
    case NetElementType::Char:
    case NetElementType::Int16:
    case NetElementType::UInt16: return 2;
    case NetElementType::Int32:
    case NetElementType::UInt32:
    case NetElementType::Single: return 4;
    case NetElementType::Int64:
    case NetElementType::UInt64:
    case NetElementType::Double: return 8;
    case NetElementType::Other: break;
  }
  return 0;
}

namespace {

std::mutex& loader_mutex() {
  static std::mutex m;
  return m;
}

// Built on first use, so a loader can be installed during static initialisation. Callers hold
// loader_mutex while they touch the reference.
SciexBridgeLoader& loader_slot() {
  static SciexBridgeLoader loader;
  return loader;
}

// The bridge is not part of this build.
std::shared_ptr<const SciexBridge> no_bridge() { return nullptr; }

}  // namespace

// The caller runs its copy after the lock is released, and the copy is never empty.
SciexBridgeLoader sciex_bridge_loader() {
  std::lock_guard lock(loader_mutex());
  return loader_slot() ? loader_slot() : SciexBridgeLoader(no_bridge);
}

void set_sciex_bridge_loader(SciexBridgeLoader loader) {
  {
    // The inner block frees the non-recursive mutex before the reset, which could otherwise
    // deadlock if it asked for the loader. Storing comes first so that a decision made after the
    // reset sees the new loader.
    std::lock_guard lock(loader_mutex());
    loader_slot() = std::move(loader);
  }
  detail::reset_sciex_reader_state();
}

}  // namespace karvost::vyx::sciex
