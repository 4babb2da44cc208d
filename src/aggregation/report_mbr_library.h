#pragma once
// The match-between-runs library of the report: the target precursors that
// passed, handed to a writer together with the library they came from.
#include <filesystem>
#include <functional>
#include <optional>

#include "foundation/settings/settings_tree.h"
#include "foundation/table.h"

namespace karvost::spectral_library {
class LibraryStore;
}

namespace karvost::aggregation {

// What the match-between-runs library writer receives: the target rows (still
// under their search names, with the quantity columns when made), the file to
// write, and exactly one source: the base library path (generated libraries)
// or the opened library store.
struct MbrLibraryRequest {
  const foundation::Table& precursors;
  std::filesystem::path output_path;
  std::optional<std::filesystem::path> base_library;
  const spectral_library::LibraryStore* store = nullptr;
  const foundation::DIAWorkflowSettings& settings;
};
using MbrLibraryWriter = std::function<void(const MbrLibraryRequest&)>;

// Writes "spectral_library.mbr.ddb" in `output_folder` from the target rows
// through `writer`. No library file in the settings: ERROR "Cannot build MBR
// library: no library file specified" and nothing written; no target rows:
// WARNING and nothing written; no writer: WARNING and nothing written.
void build_mbr_library(const std::filesystem::path& output_folder, const foundation::Table& precursors,
                       const foundation::DIAWorkflowSettings& settings, const MbrLibraryWriter& writer);

}  // namespace karvost::aggregation
