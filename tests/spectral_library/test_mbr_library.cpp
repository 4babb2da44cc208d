// The match-between-runs library from a given library store and from the
// base library.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "foundation/settings/settings_tree.h"
#include "library_fixtures.h"
#include "spectral_library/maxquant.h"
#include "spectral_library/mbr_library.h"
#include "spectral_library/store.h"
#include "spectro/common/checkpoint.h"
#include "support/full_disk.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace karvost::spectral_library;
using karvost::foundation::DIAWorkflowSettings;
using karvost::foundation::Table;
using karvost::testing::TempDir;

// Runs write_mbr_library on hand-made PSM rows and reads the written library back through a new
// LibraryStore. psm_table turns the rows into the table the call takes, and the source is either
// the store made by converted_library or the small base library of the MbrFromBase fixture. The
// tests check which target and decoy rows are kept, which retention time they get, and what stands
// at the output path after a refused or failed write. In the two small-disk tests the input stays
// on the ordinary temporary directory, so only the output meets the shortage of space.
struct Psm {
  double qval;
  std::int64_t decoy;
  std::string modified_sequence;
  std::int64_t charge;
  float rt_observed;
  std::int64_t group;
};

// Turns rows into six parallel columns. Every row pushes once to each vector, so the columns stay
// equally long, and an empty row list gives six empty columns.
Table psm_table(const std::vector<Psm>& rows) {
  std::vector<float> q, rt;
  std::vector<std::int64_t> decoy, charge, group;
  std::vector<std::string> seq;
  for (const auto& r : rows) {
    // The q-value is narrowed to a 32-bit float here, which may round it. The rows in these tests
    // stay well away from the 0.01 threshold, so rounding can't move one across it.
    q.push_back(static_cast<float>(r.qval));
    decoy.push_back(r.decoy);
    seq.push_back(r.modified_sequence);
    charge.push_back(r.charge);
    rt.push_back(r.rt_observed);
    group.push_back(r.group);
  }
  Table t;
  t.add_column("qval", std::move(q));
  t.add_column("decoy", std::move(decoy));
  t.add_column("modified_sequence", std::move(seq));
  t.add_column("charge", std::move(charge));
  t.add_column("rt_observed", std::move(rt));
  t.add_column("elution_group_index", std::move(group));
  return t;
}

// A converted library of three targets (groups 0-2) and their mutation
// decoys.
fs::path converted_library(const TempDir& dir) {
  const std::string header =
      "Sequence\tLength\tModifications\tModified sequence\tMissed cleavages\tProteins\tCharge\tm/z\tMass\t"
      "Retention time\tReverse\tMatches\tIntensities\tMasses\n";
  // Each row must have the header's 14 tab-separated fields. The Reverse field has no text, hence
  // the two tabs after the retention time. Matches, Intensities and Masses are parallel lists
  // split by semicolons: y1 of the first row has intensity 1 and mass 147.1.
  const std::string text = header +
                           "PEPTIDEK\t8\tUnmodified\t_PEPTIDEK_\t0\tP1\t2\t400\t798.4\t10\t\ty1;y2\t1;2\t147.1;276.1\n"
                           "LGGNEQVTR\t9\tUnmodified\t_LGGNEQVTR_\t0\tP2\t2\t500\t998.5\t20\t\ty1;b3\t1;2\t175.1;300.1\n"
                           "SHFSRQLEER\t10\tUnmodified\t_SHFSRQLEER_\t0\tP3\t2\t600\t1198.6\t30\t\ty1\t1\t175.1\n";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the ingest below reads the file.
  std::ofstream(dir / "msms.txt", std::ios::binary) << text;
  const LibraryStore store(dir / "converted_library.ddb");
  ingest_library_store(dir / "msms.txt", 4, "mutation", store, true);
  // The store object ends with this function. Callers get only the path and open a store of their
  // own on it.
  return store.db_path();
}

TEST(MbrLibrary, FromStoreTakesTheGroupMedianForTargetAndDecoy) {
  TempDir dir;
  const LibraryStore input(converted_library(dir), true);
  DIAWorkflowSettings settings;
  // With this threshold the rows at 0.001 and 0.005 can count and the row at 0.2 can't.
  settings.fdr.fdr = 0.01;
  // Group 1 identified in two runs at 600 s and 620 s; group 2 only by a
  // row above the FDR threshold and by a decoy row: neither counts.
  const Table psms = psm_table({{0.001, 0, "LGGNEQVTR", 2, 600.f, 1},
                                {0.005, 0, "LGGNEQVTR", 2, 620.f, 1},
                                {0.2, 0, "SHFSRQLEER", 2, 900.f, 2},
                                {0.001, 1, "SHFSRQLEER", 2, 900.f, 2}});
  const auto out = dir / "spectral_library.mbr.ddb";
  write_mbr_library(psms, out, settings, &input, std::nullopt);

  const LibraryStore mbr(out, true);
  const Table c = mbr.get_selected_candidates_df();
  // If either row of group 2 counted, that group's target and decoy would be here too and the
  // table would have four rows.
  ASSERT_EQ(c.num_rows(), 2u);  // the target and its decoy
  for (std::size_t i = 0; i < c.num_rows(); ++i) {
    EXPECT_EQ(c.values<std::int64_t>("original_index")[i], 1);
    // The median of two runs is their midpoint, (600 + 620) / 2 = 610. The decoy was never
    // observed as such and takes the value of its target's group.
    EXPECT_DOUBLE_EQ(c.values<double>("irt")[i], 610.0);
  }
  // Everything but the retention time is the library's own, cell for cell.
  const Table own = input.get_selected_candidates_df(std::vector<std::int64_t>{1}).sort({{"candidate_index"}});
  // Columns are compared row by row, so the library's own rows are first sorted by
  // candidate_index. That column is in the list as well: copied candidates keep the numbers they
  // had in the input.
  for (const char* column : {"candidate_index", "modified_sequence", "precursor_charge", "decoy", "n_aas", "n_mods",
                             "precursor_mz", "isotope_ints", "fragment_ids", "fragment_mzs", "fragment_ints"}) {
    SCOPED_TRACE(column);
    EXPECT_TRUE(c.column(column).equals(own.column(column)));
  }
  // The peptide tables are carried over whole. All three peptides stay although only one was
  // identified.
  EXPECT_EQ(mbr.get_peptide_df().num_rows(), 3u);
  EXPECT_EQ(mbr.get_modified_peptide_df().num_rows(), 3u);
  for (const char* column : {"sequence", "digest_type", "protein_accession", "position", "monoisotopic_mass"}) {
    SCOPED_TRACE(column);
    EXPECT_TRUE(mbr.get_peptide_df().column(column).equals(input.get_peptide_df().column(column)));
  }
  EXPECT_TRUE(mbr.get_modified_peptide_df()
                  .column("peptide_indices")
                  .equals(input.get_modified_peptide_df().column("peptide_indices")));
}

TEST(MbrLibrary, RefusesBadSourcesAndItsOwnInput) {
  TempDir dir;
  const auto lib = converted_library(dir);
  const LibraryStore input(lib, true);
  const DIAWorkflowSettings settings;
  const Table psms = psm_table({{0.001, 0, "PEPTIDEK", 2, 100.f, 0}});
  const auto out = dir / "spectral_library.mbr.ddb";
  // The base path names a file that this test doesn't create. The exact message therefore also
  // shows that the number of sources is checked before the base library is opened.
  try {
    write_mbr_library(psms, out, settings, &input, dir / "base_spectral_library.ddb");
    ADD_FAILURE() << "both sources accepted";
  } catch (const karvost::ValueError& e) {
    EXPECT_STREQ(e.what(), "Exactly one of 'store' or 'base_library_path' must be provided");
  }
  EXPECT_THROW(write_mbr_library(psms, out, settings, nullptr, std::nullopt), karvost::ValueError);
  // This must be checked before the successful write further down, which does create the output.
  EXPECT_FALSE(fs::exists(out));

  // Here the output path is the very file that input has open. The count is taken first and
  // compared through a fresh store, to show that the refused call left the source as it was.
  const auto before = input.get_count("candidate");
  EXPECT_THROW(write_mbr_library(psms, lib, settings, &input, std::nullopt), karvost::ValueError);
  EXPECT_EQ(LibraryStore(lib, true).get_count("candidate"), before);

  // A stale output and its ".wal" are replaced, not appended to.
  std::ofstream(out, std::ios::binary) << "not a database";
  // The log's name is the full output name with ".wal" added, not the output name with its
  // extension replaced.
  std::ofstream(out.string() + ".wal", std::ios::binary) << "stale";
  write_mbr_library(psms, out, settings, &input, std::nullopt);
  EXPECT_EQ(LibraryStore(out, true).get_count("candidate"), 2);
}

// A full disk while the library is written again leaves the earlier
// library whole and readable, with no partial file beside it.
TEST(MbrLibrary, AFullDiskLeavesTheEarlierLibraryWhole) {
  karvost::testing::SmallDisk disk(4 * 1024 * 1024);
  // GTEST_SKIP returns from the test, so nothing below runs when the small disk can't be set up.
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  TempDir dir;
  const LibraryStore input(converted_library(dir), true);
  const DIAWorkflowSettings settings;
  const auto out = disk / "spectral_library.mbr.ddb";
  write_mbr_library(psm_table({{0.001, 0, "PEPTIDEK", 2, 100.f, 0}}), out, settings, &input, std::nullopt);
  ASSERT_EQ(LibraryStore(out, true).get_count("candidate"), 2);
  // The disk is filled only after the first write, as that one has to succeed to give the earlier
  // library.
  disk.fill();
  // Two identified groups would give four candidates, so the count of 2 below can only come from
  // the earlier library. The kind of exception is left open.
  EXPECT_ANY_THROW(write_mbr_library(psm_table({{0.001, 0, "PEPTIDEK", 2, 100.f, 0}, {0.001, 0, "LGGNEQVTR", 2, 300.f, 1}}),
                                     out, settings, &input, std::nullopt));
  EXPECT_EQ(LibraryStore(out, true).get_count("candidate"), 2);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(disk.path())) left.insert(e.path().filename().string());
  // Comparing the whole directory listing makes any leftover file fail the test, whatever its
  // name.
  EXPECT_EQ(left, (std::set<std::string>{"filler", "spectral_library.mbr.ddb"}));
}

// A disk with room for the library's log but not for merging it into the
// file: the write fails, and neither a library split between a file and
// its log nor any temporary file is left; the earlier library is whole.
TEST(MbrLibrary, ADiskTooFullForTheCheckpointFailsTheWrite) {
  karvost::testing::SmallDisk disk(8 * 1024 * 1024);
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  TempDir dir;
  const LibraryStore input(converted_library(dir), true);
  const DIAWorkflowSettings settings;
  const auto out = disk / "spectral_library.mbr.ddb";
  const auto psms = psm_table({{0.001, 0, "PEPTIDEK", 2, 100.f, 0}});
  write_mbr_library(psms, out, settings, &input, std::nullopt);
  ASSERT_EQ(LibraryStore(out, true).get_count("candidate"), 2);
  disk.leave_free(96 * 1024);
  try {
    write_mbr_library(psm_table({{0.001, 0, "PEPTIDEK", 2, 100.f, 0}, {0.001, 0, "LGGNEQVTR", 2, 300.f, 1}}), out,
                      settings, &input, std::nullopt);
    ADD_FAILURE() << "the library was reported written";
  } catch (const karvost::OSError& e) {
    // The message must quote the output path that the caller passed, so a message naming only a
    // temporary file would fail here.
    EXPECT_NE(std::string(e.what()).find("'" + out.string() + "'"), std::string::npos) << e.what();
  }
  // The filler goes first, so the listing below should hold the library alone.
  fs::remove(disk / "filler");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(disk.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"spectral_library.mbr.ddb"}));
  EXPECT_EQ(LibraryStore(out, true).get_count("candidate"), 2);
}

class MbrFromBase : public ::testing::TestWithParam<std::string> {
 protected:
  // The order matters: the checkpoints must be on disk before the folder is switched to them, and
  // the settings must be complete before the base library is built from them.
  void SetUp() override {
    fixtures::write_test_checkpoints(dir / "ckpts", false);
    folder_.emplace(dir / "ckpts");
    settings = fixtures::small_settings();
    settings.library.precursor_mz_range = {300.0, 1500.0};
    settings.library.decoy_type = GetParam();
    base = fixtures::build_small_base(dir.path(), settings);
  }
  TempDir dir;
  // Optional, because it can be made only once SetUp has written the checkpoints. It is declared
  // after dir and so destroyed before it, while the directory still exists.
  std::optional<karvost::spectro::ScopedCheckpointFolder> folder_;
  DIAWorkflowSettings settings;
  fs::path base;
};

// A sequence identified only at charge 2 keeps its charge-2 target and the
// decoy of that group, for mutation and for reverse decoys alike.
TEST_P(MbrFromBase, KeepsIdentifiedChargeAndItsDecoy) {
  const LibraryStore b(base, true);
  const auto mp = b.get_modified_peptide_df();
  ASSERT_GT(mp.num_rows(), 0u);
  // A sequence long enough for both decoy kinds.
  std::string seq;
  // Modifications are written in parentheses, so a sequence without "(" is an unmodified one. The
  // first match is taken.
  for (auto s : mp.values<std::string>("modified_sequence"))
    if (s.size() >= 8 && s.find('(') == std::string::npos) {
      seq = std::string(s);
      break;
    }
  ASSERT_FALSE(seq.empty());
  // The two rows share sequence and charge but not the group number. Both must still count for one
  // precursor, which gives (300 + 320) / 2 = 310 and a single target with its decoy.
  const Table psms = psm_table({{0.001, 0, seq, 2, 300.f, 99}, {0.001, 0, seq, 2, 320.f, 98}});
  const auto out = dir / "spectral_library.mbr.ddb";
  write_mbr_library(psms, out, settings, nullptr, base);

  const LibraryStore mbr(out, true);
  const Table c = mbr.fetch_df("SELECT * FROM candidate");
  ASSERT_EQ(c.num_rows(), 2u) << c.to_string();
  const auto names = c.column_names();
  EXPECT_EQ(names.back(), "irt");
  EXPECT_TRUE(c.has_column("irt_original"));
  std::size_t decoys = 0;
  for (std::size_t i = 0; i < c.num_rows(); ++i) {
    EXPECT_DOUBLE_EQ(c.values<double>("irt")[i], 310.0);
    // The flag is compared as text in both spellings, so the test holds for an integer and for a
    // boolean column.
    decoys += c.column("decoy").cell_text(i) == "1" || c.column("decoy").cell_text(i) == "true";
    if (c.column("decoy").cell_text(i) == "0" || c.column("decoy").cell_text(i) == "false") {
      EXPECT_EQ(c.values<std::string>("modified_sequence")[i], seq);
    }
  }
  EXPECT_EQ(decoys, 1u);
  // Only the identified peptide is kept here, while a library written from a given store keeps all
  // of its peptides.
  EXPECT_EQ(mbr.get_modified_peptide_df().num_rows(), 1u);
}

// The lambda names each instance after its decoy type. Such names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(DecoyTypes, MbrFromBase, ::testing::Values("mutation", "reverse"),
                         [](const auto& info) { return info.param; });

TEST(MbrLibrary, FromBaseWithoutIdentifiedPeptidesFails) {
  TempDir dir;
  const auto settings = fixtures::small_settings();
  const auto base = fixtures::build_small_base(dir.path(), settings);
  // The row is a target with a low q-value, so it is the lookup of its sequence that finds
  // nothing.
  const Table psms = psm_table({{0.001, 0, "NOTINTHELIBRARY", 2, 300.f, 0}});
  try {
    write_mbr_library(psms, dir / "spectral_library.mbr.ddb", settings, nullptr, base);
    ADD_FAILURE() << "no error";
  } catch (const karvost::ValueError& e) {
    EXPECT_STREQ(e.what(), "No identified peptides found in base library");
  }
}

}  // namespace
