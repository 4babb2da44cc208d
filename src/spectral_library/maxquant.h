#pragma once
// Import of a MaxQuant peptide-spectrum-match table ("msms.txt", or
// "evidence.txt" with the same columns) into a library database with the
// imported forms of peptide, modified_peptide and candidate, plus decoys
// made like those of a generated library.
//
// Reading is strict where a value would otherwise be silently wrong: a
// missing required column, a non-numeric number or a row whose fragment
// lists differ in length stop the import with an error naming the line.
// Where the import can go on without lying, it skips and counts: fragments
// with an unknown loss or with a number or charge that the fragment id
// cannot hold, rows without fragment labels and rows whose retention time
// is not a finite number ("NaN"). Modification names the
// modification table does not know are dropped from the sequence; such
// rows keep the file's mass (and so an m/z that the sequence does not
// explain), so they are counted and warned about.
//
// The library file is written under a partial name beside the target and
// renamed over it only when every table is complete.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/table.h"
#include "spectral_library/decoys.h"
#include "spectral_library/store.h"

namespace karvost::spectral_library {

// Input column -> name it takes; of several input columns taking one name
// the first in the file is kept.
struct MaxQuantColumn {
  std::string_view input;
  std::string_view name;
};
extern const std::vector<MaxQuantColumn> COLUMNS;

// One fragment label parsed: "b6(2+)" -> b, 6, 2, "noloss".
struct ParsedFragment {
  std::string type;
  std::int64_t number = 0;
  std::int64_t charge = 1;
  std::string loss = "noloss";
};

// A converted modified sequence, and whether a modification was dropped
// from it because the modification table does not know its name.
struct ConvertedSequence {
  std::string text;
  bool unknown_modification = false;
};

// What the reader skipped or could not map, for the log and for tests.
struct MaxQuantImportCounts {
  std::size_t rows_read = 0;
  std::size_t decoy_rows_dropped = 0;
  std::size_t rows_without_fragments = 0;
  std::size_t rows_without_retention_time = 0;  // NaN or infinite
  std::size_t rows_with_unknown_modifications = 0;
  std::size_t fragments_out_of_range = 0;  // number above 63 or charge above 15
  std::size_t fragments_unknown_loss = 0;
};

class MaxQuantReader {
 public:
  explicit MaxQuantReader(bool fixed_c57 = true, bool keep_decoy = false)
      : fixed_c57_(fixed_c57), keep_decoy_(keep_decoy) {}

  bool fixed_c57() const noexcept { return fixed_c57_; }
  bool keep_decoy() const noexcept { return keep_decoy_; }

  // The converted rows of a MaxQuant table: columns renamed by COLUMNS,
  // sequences converted, n_mods, decoy (bool), fragment lists parsed
  // (fragment_ids list<int32>, fragment_mzs / fragment_ints list<float64>),
  // rows numbered from 0 in a column "row_number"; decoy rows dropped unless
  // keep_decoy. Rows without fragment labels are kept (empty lists).
  foundation::Table load_df(const std::filesystem::path& path);
  // The same from text already in memory (tests, benchmarks).
  foundation::Table load_text(std::string_view text, std::string_view source_name = "msms.txt");

  // "_(Acetyl (Protein N-term))AAM(Oxidation (M))K_" -> "(UniMod:1)AAM(UniMod:35)K".
  // An unknown modification is dropped.
  std::string convert_maxquant_modified_seqeunce(std::string_view maxquant_sequence);
  // The same, saying whether a modification was dropped.
  ConvertedSequence convert_sequence(std::string_view maxquant_sequence);
  // Every untagged cysteine outside parentheses -> "C(UniMod:4)".
  static std::string attach_c57(std::string_view modified_sequence);
  // "y1", "b6(2+)", "b12-NH3" (without padding, as load_text passes
  // labels). ValueError for a label without a type or with a number or
  // charge that is not an integer.
  static ParsedFragment parse_fragment(std::string_view label);

  const MaxQuantImportCounts& counts() const noexcept { return counts_; }

 private:
  const std::unordered_map<std::string, std::int32_t>& mod_map();
  std::optional<std::int32_t> resolve_modification(std::string_view group, char residue, bool n_terminal);

  bool fixed_c57_ = true;
  bool keep_decoy_ = false;
  bool mods_loaded_ = false;
  std::unordered_map<std::string, std::int32_t> mod_map_;
  MaxQuantImportCounts counts_;
};

// The whole conversion into `store` (its file is built under the partial
// name "<stem>.partial<suffix>" and renamed onto the store's path when
// complete). Decoy type "reverse" predicts the reversed decoys' fragments
// with the reverse options; any other type makes mutation decoys. Returns
// what was skipped.
MaxQuantImportCounts ingest_library_store(const std::filesystem::path& maxquant_path, int n_isotopes,
                                          const std::string& decoy_type, const LibraryStore& store,
                                          bool overwrite = false,
                                          std::optional<ReverseDecoyOptions> reverse_options = std::nullopt);

// The partial name of a library file being written.
std::filesystem::path partial_library_path(const std::filesystem::path& final_path);

}  // namespace karvost::spectral_library
