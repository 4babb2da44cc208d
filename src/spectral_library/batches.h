#pragma once
// Library batches: the base library's modified peptides split into batches
// by a seeded shuffle, and one complete batch library file per batch
// ("batches/library_batch_{batch_id:04d}.ddb"), built when asked for.
//
// A batch file appears under its final name only when it is complete: it is
// built under "library_batch_{id:04d}.partial.ddb" beside it and renamed at
// the end; a failed build removes the partial file and leaves nothing under
// the final name. The predictors are made before anything is written, so a
// model without a shipped checkpoint fails before the batch file exists.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/settings/settings_tree.h"
#include "spectral_library/store.h"

namespace karvost::spectral_library {

inline constexpr std::string_view BATCH_FOLDER_NAME = "batches";

// "library_batch_{batch_id:04d}.ddb".
std::string batch_file_name(std::int64_t batch_id);
// The database files that building batch `batch_id` in `folder` makes: the
// batch file, the partial file it is built in (renamed to the batch file
// when complete) and the partial file's temporary build database.
std::vector<std::filesystem::path> batch_build_files(const std::filesystem::path& folder, std::int64_t batch_id);

class BatchLibraryGenerator {
 public:
  BatchLibraryGenerator(const std::filesystem::path& base_library_path, foundation::General general,
                        foundation::Library library);

  const LibraryStore& base() const noexcept { return base_; }

  // The modified_peptide_index values of every batch, in batch order. The
  // peptides (the modified peptides of one unmodified sequence together)
  // are shuffled with general.random_seed (a fresh seed from the system
  // when it is empty), and a peptide's modified peptides share a batch; in
  // modes other than "specific" the first batch starts with the fully
  // specific peptides, up to (total // n_batches) modified peptides. Each
  // batch ends at the peptide that completes its share of an even split
  // (shares that differ by at most one, the longer first), so that with one
  // modified peptide per peptide the sizes differ by at most one.
  // ValueError for fewer than 1 batch, a base library without a
  // modified_peptide table or without rows.
  std::vector<std::vector<std::int64_t>> generate_batch_indices(std::int64_t n_batches,
                                                                const std::string& cleavage_mode) const;

  // Builds the batch file of these modified peptides into `output_folder`
  // (created when missing) and returns its path: protein and peptide copied
  // from the base, the batch's modified_peptide rows, then precursor,
  // decoy and candidate. Logs INFO "Created batch library {} with {}
  // modified peptides".
  std::filesystem::path create_batch_library(std::span<const std::int64_t> indices, std::int64_t batch_id,
                                             const std::filesystem::path& output_folder) const;

 private:
  LibraryStore base_;
  foundation::General general_;
  foundation::Library library_;
};

// The lazy sequence of batch files: nothing is read until the first batch
// is asked for; the batch lists are then computed once, and each ask builds
// one batch file.
class LibraryBatches {
 public:
  LibraryBatches(const std::filesystem::path& base_library_path, std::int64_t n_batches,
                 std::filesystem::path output_folder, const foundation::DIAWorkflowSettings& settings);

  std::int64_t size() const noexcept { return n_batches_; }
  // Builds the next batch and returns its path; no value after the last.
  std::optional<std::filesystem::path> next();
  // Builds the batch of this id (IndexError for an id outside 0 ..
  // size() - 1) and returns its path.
  std::filesystem::path build(std::int64_t batch_id);

 private:
  BatchLibraryGenerator generator_;
  std::int64_t n_batches_ = 0;
  std::filesystem::path output_folder_;
  std::string cleavage_mode_;
  std::optional<std::vector<std::vector<std::int64_t>>> indices_;
  std::int64_t next_id_ = 0;
};

// The batch files of a base library split into n_batches, built one per ask
// into output_folder.
LibraryBatches generate_library_batches(const std::filesystem::path& base_library_path, std::int64_t n_batches,
                                        const std::filesystem::path& output_folder,
                                        const foundation::DIAWorkflowSettings& settings);

}  // namespace karvost::spectral_library
