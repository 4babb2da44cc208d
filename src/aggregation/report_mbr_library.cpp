/*
 * Hands the target rows to a writer callback, once and only after these checks in turn: a library
 * source, target rows, a writer, and the library file on disk. A failed check logs and returns
 * without throwing, so the log is the caller's only sign that nothing was written.
 */
#include "aggregation/report_mbr_library.h"

#include <memory>

#include "aggregation/target_rows.h"
#include "foundation/logging.h"
#include "spectral_library/store.h"

namespace karvost::aggregation {

using foundation::DIAWorkflowSettings;
using foundation::Table;

namespace fs = std::filesystem;

void build_mbr_library(const fs::path& output_folder, const Table& precursors, const DIAWorkflowSettings& settings,
                       const MbrLibraryWriter& writer) {
  // Set only for a generated library. Past the check below, an empty value therefore means that
  // library_file is set, which the dereference further down relies on.
  std::optional<fs::path> base_library;
  std::unique_ptr<spectral_library::LibraryStore> store;
  if (settings.library.generate) {
    base_library = output_folder / "base_spectral_library.ddb";
  } else if (!settings.library.library_file) {
    log::error("Cannot build MBR library: no library file specified");
    return;
  }
  log::info("Writing MBR spectral library");
  Table targets = precursors.filter(target_mask(precursors));
  // The library writer reads the sequences as plain text.
  if (targets.has_column("modified_sequence"))
    targets.add_column("modified_sequence", targets.column("modified_sequence").decoded());
  if (targets.empty()) {
    log::warning("No precursors found, skipping library building");
    return;
  }
  if (!writer) {
    log::warning("No match-between-runs library writer is available; {} is not written",
                 (output_folder / "spectral_library.mbr.ddb").string());
    return;
  }
  if (!base_library) {
    const fs::path& file = *settings.library.library_file;
    if (!fs::exists(file)) {
      log::error("Cannot build MBR library: library file {} not found", file.string());
      return;
    }
    store = std::make_unique<spectral_library::LibraryStore>(file, /*read_only=*/true);
  }
  // The request refers to targets and points at the store without owning either, and both end with
  // this function, so a writer must not keep the request after it returns.
  writer(MbrLibraryRequest{.precursors = targets,
                           .output_path = output_folder / "spectral_library.mbr.ddb",
                           .base_library = base_library,
                           .store = store.get(),
                           .settings = settings});
  log::info("MBR spectral library written to disk");
}

}  // namespace karvost::aggregation
