// MaxQuant msms.txt import: sequence and label conversion, the reader's
// checks and skips, and the converted library read back through the store.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "foundation/fragment_id.h"
#include "foundation/logging.h"
#include "spectral_library/maxquant.h"
#include "spectral_library/store.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace karvost::spectral_library;
using karvost::testing::TempDir;

// Builds small msms.txt tables as text and follows them through the import: first the converters
// for sequences and fragment labels, then load_text, which turns a table into rows in memory, and
// last ingest_library_store, which writes a library that is reopened and queried. Rows are lost at
// two stages: load_text already drops reverse rows, while rows without matches go only at import.
// The column order here is the contract for every row appended below it.
const std::string HEADER =
    "Raw file\tSequence\tLength\tModifications\tModified sequence\tMissed cleavages\tProteins\tCharge\tm/z\tMass\t"
    "Retention time\tReverse\tMatches\tIntensities\tMasses\n";

// Fills the 15 columns in HEADER's order, so a column added there needs a field here too. Length
// is taken from seq; the run name and the missed cleavages are fixed. Matches, ints and masses are
// parallel lists split by ";", and the tests pass unequal lengths to provoke an error.
std::string row(const std::string& seq, const std::string& mods, const std::string& modseq, int charge, double mz,
                double mass, double rt, const std::string& reverse, const std::string& matches,
                const std::string& ints, const std::string& masses, const std::string& protein = "P1") {
  return fmt::format("run1\t{}\t{}\t{}\t{}\t0\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", seq, seq.size(), mods, modseq,
                     protein, charge, mz, mass, rt, reverse, matches, ints, masses);
}

// Five rows: two PSMs of one sequence, a reverse row, a row without
// matches, terminal and residue modifications, and the label forms
// "y1;b6(2+);b12-NH3".
std::string small_table() {
  // Of these five rows, four pass load_text and three reach the library. The two PEPCK rows stand
  // with m/z 300 before 200, so the import has to reorder them.
  return HEADER +
         row("AAMKPEPTIDEK", "Acetyl (Protein N-term),Oxidation (M)", "_(Acetyl (Protein N-term))AAM(Oxidation (M))KPEPTIDEK_",
             2, 700.0, 1398.7, 31.5, "", "y1;b6(2+);b12-NH3", "10;20;30", "147.11;300.5;1200.6") +
         row("PEPCK", "Unmodified", "_PEPCK_", 2, 300.0, 598.3, 12.0, "", "y1;y2", "5;6", "147.1;250.1") +
         row("PEPCK", "Unmodified", "_PEPCK_", 3, 200.0, 598.3, 12.5, "", "y1", "7", "147.1") +
         row("KEDITPEPK", "Unmodified", "_KEDITPEPK_", 2, 500.0, 998.5, 20.0, "+", "y1", "1", "147.1", "REV__P1") +
         row("SSTYLK", "Phospho (STY)", "_SST(Phospho (STY))YLK_", 2, 400.0, 798.3, 15.0, "", "", "", "");
}

fs::path write(const TempDir& dir, const std::string& text, const std::string& name = "msms.txt") {
  const auto p = dir / name;
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before the path is returned.
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

TEST(MaxQuantSequences, ConvertsNamesAsMsmsWritesThem) {
  MaxQuantReader reader;
  struct Case {
    const char* in;
    const char* out;
  };
  // UniMod ids from data/consts/modification.tsv: Acetyl 1, Oxidation 35,
  // Phospho 21, Deamidated 7, Carbamidomethyl 4.
  const Case cases[] = {
      {"_(Acetyl (Protein N-term))AAM(Oxidation (M))K_", "(UniMod:1)AAM(UniMod:35)K"},
      {"_(Acetyl (Protein_N-term))AAM(Oxidation (M))K_", "(UniMod:1)AAM(UniMod:35)K"},
      {"_PEPCK_", "PEPC(UniMod:4)K"},
      {"_AS(Phospho (STY))T(Phospho (STY))K_", "AS(UniMod:21)T(UniMod:21)K"},
      {"_AN(Deamidation (NQ))Q(Deamidation (NQ))K_", "AN(UniMod:7)Q(UniMod:7)K"},
      {"_(ac)AM(ox)K_", "(UniMod:1)AM(UniMod:35)K"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reader.convert_maxquant_modified_seqeunce(c.in), c.out) << c.in;

  // An unknown name is dropped from the sequence.
  EXPECT_EQ(reader.convert_maxquant_modified_seqeunce("_AM(Frobnicated (M))K_"), "AMK");
  // With false the reader leaves cysteine bare; the default reader above turned the same input
  // into "PEPC(UniMod:4)K".
  EXPECT_EQ(MaxQuantReader(false).convert_maxquant_modified_seqeunce("_PEPCK_"), "PEPCK");
  // A cysteine that already carries a modification is left alone, so the tag is not doubled; only
  // the second C gains one.
  EXPECT_EQ(MaxQuantReader::attach_c57("AC(UniMod:4)C"), "AC(UniMod:4)C(UniMod:4)");
}

TEST(MaxQuantFragments, ParsesLabels) {
  struct Case {
    const char* label;
    const char* type;
    std::int64_t number, charge;
    const char* loss;
  };
  // A label is a type letter, a number, an optional charge in brackets and an optional loss.
  // Charge defaults to 1 and loss to "noloss". The "-" before a loss is cut off, but a trailing
  // "*" is itself the loss: "y7(3+)-H2O" gives y, 7, 3, "H2O".
  const Case cases[] = {{"b6(2+)", "b", 6, 2, "noloss"}, {"b12-NH3", "b", 12, 1, "NH3"},
                        {"y1", "y", 1, 1, "noloss"},     {"y7(3+)-H2O", "y", 7, 3, "H2O"},
                        {"y3*", "y", 3, 1, "*"}};
  for (const auto& c : cases) {
    const auto f = MaxQuantReader::parse_fragment(c.label);
    EXPECT_EQ(f.type, c.type) << c.label;
    EXPECT_EQ(f.number, c.number) << c.label;
    EXPECT_EQ(f.charge, c.charge) << c.label;
    EXPECT_EQ(f.loss, c.loss) << c.label;
  }
  // A missing or non-numeric number or charge throws. This differs from a well-formed label that
  // no id can hold, which the reader skips and counts.
  for (const char* bad : {"y", "yx", "b6(x+)", ""}) EXPECT_THROW(MaxQuantReader::parse_fragment(bad), karvost::ValueError) << bad;
}

TEST(MaxQuantReading, SkipsWhatCannotBeEncodedAndCounts) {
  MaxQuantReader reader;
  // "y70" cannot be held by a fragment id (numbers 0-63), nor "b3(16+)"
  // (charges 0-15); "b4-H3PO4" and "y2*" have losses the ids do not know.
  const auto t = reader.load_text(
      HEADER + row("AMK", "Unmodified", "_AM(Frobnicated (M))K_", 2, 200.0, 398.0, 5.0, "",
                   "y1;y70;b3(16+);b4-H3PO4;y2*", "1;2;3;4;5", "147.1;900.0;20.0;400.0;200.0"));
  // The row survives although four of its five labels are skipped and its modification is unknown.
  ASSERT_EQ(t.num_rows(), 1u);
  const auto& ids = t.list<std::int32_t>("fragment_ids");
  ASSERT_EQ(ids.row(0).size(), 1u);
  // The table stores ids as signed 32-bit values, so they are cast back before comparison with the
  // encoder's unsigned result.
  EXPECT_EQ(static_cast<std::uint32_t>(ids.row(0)[0]), karvost::foundation::encode_fragment_id("y", 1, 1));
  EXPECT_EQ(reader.counts().fragments_out_of_range, 2u);
  EXPECT_EQ(reader.counts().fragments_unknown_loss, 2u);
  EXPECT_EQ(reader.counts().rows_with_unknown_modifications, 1u);
}

TEST(MaxQuantReading, WindowsLineEndingsAndByteOrderMark) {
  // The mark sits directly before "Raw file", so a reader that kept it would see a different first
  // column name.
  std::string text = "\xEF\xBB\xBF" + small_table();
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  MaxQuantReader reader;
  const auto t = reader.load_text(crlf);
  EXPECT_EQ(t.num_rows(), 4u);  // the reverse row dropped
  EXPECT_EQ(t.values<std::string>("modified_sequence")[1], "PEPC(UniMod:4)K");
  // Masses is the last column, so its final value is the one that touches the carriage return.
  EXPECT_EQ(t.list<double>("fragment_mzs").row(0).back(), 1200.6);
}

TEST(MaxQuantReading, BadInputNamesTheLine) {
  struct Case {
    std::string name, text, message;
  };
  std::string no_mass_header = HEADER;
  // The tabs on both sides make the match a whole column name, and 6 is the length of "\tMass\t".
  // Masses keeps its name, so just one column is missing.
  no_mass_header.replace(no_mass_header.find("\tMass\t"), 6, "\tMasse\t");
  const std::vector<Case> cases = {
      {"missing column", no_mass_header + row("AK", "Unmodified", "_AK_", 2, 1, 1, 1, "", "y1", "1", "1"), "\"Mass\""},
      {"non-numeric mass", HEADER + "run1\tAK\t2\tUnmodified\t_AK_\t0\tP1\t2\t100\tabc\t1\t\ty1\t1\t1\n",
       "line 2"},
      {"mismatched lists", HEADER + row("AK", "Unmodified", "_AK_", 2, 1, 1, 1, "", "y1;y2", "1", "1;2"), "line 2"},
      {"empty file", "", "empty"},
      {"bad label", HEADER + row("AK", "Unmodified", "_AK_", 2, 1, 1, 1, "", "q1", "1", "1"), "line 2"},
  };
  for (const auto& c : cases) {
    MaxQuantReader reader;
    try {
      reader.load_text(c.text);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::exception& e) {
      // Only a fragment of the message is compared, and any standard exception is accepted.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(MaxQuantImport, RoundTripThroughTheStore) {
  TempDir dir;
  const auto table = write(dir, small_table());
  const LibraryStore store(dir / "converted_library.ddb");
  // The 4 is the number of isotopes per precursor, seen again below as the length of isotope_ints.
  const auto counts = ingest_library_store(table, 4, "mutation", store, true);
  EXPECT_EQ(counts.decoy_rows_dropped, 1u);
  EXPECT_EQ(counts.rows_without_fragments, 1u);
  EXPECT_FALSE(fs::exists(partial_library_path(store.db_path())));

  const LibraryStore back(dir / "converted_library.ddb", true);
  // Sorted explicitly, so the checks by position below do not depend on the order in which the
  // store returns rows.
  const auto cand = back.get_selected_candidates_df().sort({{"candidate_index"}});
  // Three targets sorted by the file's m/z (200, 300, 700) numbered from 0;
  // the mutation decoys of the 5+ residue sequences share their group.
  const auto seqs = cand.values<std::string>("modified_sequence");
  const auto orig = cand.values<std::int64_t>("original_index");
  const auto decoy = cand.values<std::uint8_t>("decoy");
  ASSERT_GE(cand.num_rows(), 3u);
  std::vector<std::string> targets;
  std::vector<std::int64_t> target_groups;
  for (std::size_t i = 0; i < cand.num_rows(); ++i) {
    EXPECT_EQ(cand.values<std::int64_t>("candidate_index")[i], static_cast<std::int64_t>(i));
    if (i) {
      // Decoys share their target's original_index, so the value may repeat from row to row but
      // must not fall.
      EXPECT_LE(orig[i - 1], orig[i]);
    }
    if (!decoy[i]) {
      targets.push_back(seqs[i]);
      target_groups.push_back(orig[i]);
    }
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"PEPC(UniMod:4)K", "PEPC(UniMod:4)K", "(UniMod:1)AAM(UniMod:35)KPEPTIDEK"}));
  EXPECT_EQ(target_groups, (std::vector<std::int64_t>{0, 1, 2}));
  // precursor_mz recomputed from the mass: (598.3 + 3 x proton) / 3.
  const auto mz = cand.values<double>("precursor_mz");
  for (std::size_t i = 0; i < cand.num_rows(); ++i)
    if (!decoy[i] && orig[i] == 0) {
      // This gives about 200.4406, not the 200.0 written in the file: the file's m/z decides the
      // order, the mass decides the stored value.
      EXPECT_NEAR(mz[i], (598.3 + 3 * 1.00727646688) / 3, 1e-9);
    }
  EXPECT_FALSE(cand.has_column("isotope_mzs"));
  EXPECT_EQ(cand.list<double>("isotope_ints").row(0).size(), 4u);

  // Two PSMs of PEPCK: one modified-peptide row with two peptide indices.
  const auto mp = back.get_modified_peptide_df();
  ASSERT_EQ(mp.num_rows(), 2u);
  for (std::size_t i = 0; i < mp.num_rows(); ++i)
    if (mp.values<std::string>("modified_sequence")[i] == "PEPC(UniMod:4)K") {
      EXPECT_EQ(mp.list<std::int64_t>("peptide_indices").row(i).size(), 2u);
    }
  const auto pep = back.get_peptide_df();
  // Three target PSMs went in, but they cover only two distinct sequences.
  EXPECT_EQ(pep.num_rows(), 2u);
  EXPECT_EQ(pep.values<std::string>("digest_type")[0], "Unknown");
  const auto acc = back.get_protein_accessions_map();
  EXPECT_EQ(acc.at("PEPC(UniMod:4)K"), "P1");
}

// Rows whose retention time is not a finite number could never be found in
// a run: they are left out of the library, counted, and the log says so
// beside the conversion's own count.
TEST(MaxQuantImport, RowsWithoutAFiniteRetentionTimeAreCountedAndLeftOut) {
  TempDir dir;
  std::string text = small_table();
  // Spelled as text because row() takes a double and could not produce both "NaN" and "nan". GGGGK
  // occurs in no other row, so its absence can be checked later.
  for (const char* rt : {"NaN", "nan", "inf"})
    text += "run1\tGGGGK\t5\tUnmodified\t_GGGGK_\t0\tP2\t2\t220\t438.2\t" + std::string(rt) +
            "\t\ty1\t3\t147.1\n";
  const LibraryStore store(dir / "converted_library.ddb");
  // Must be open before the import runs, or the messages checked below would not be captured.
  karvost::log::CaptureScope logs(karvost::log::Level::INFO, false);
  const auto counts = ingest_library_store(write(dir, text), 4, "mutation", store, true);
  EXPECT_EQ(counts.rows_without_retention_time, 3u);
  EXPECT_TRUE(logs.contains(karvost::log::Level::WARNING,
                            "Skipped 3 MaxQuant rows whose retention time is not a finite number"));
  // Eight rows went in; three lack a finite time, one is reverse and one has no matches, which
  // leaves 3.
  EXPECT_TRUE(logs.contains(karvost::log::Level::INFO, "Converted 3 MaxQuant rows into "));
  const auto cand = LibraryStore(store.db_path(), true).get_selected_candidates_df();
  for (const auto& seq : cand.values<std::string>("modified_sequence")) EXPECT_NE(seq, "GGGGK");
  // Covers decoys as well: one made from GGGGK would have another sequence and slip past the check
  // by name.
  for (const double rt : cand.values<double>("irt")) EXPECT_TRUE(std::isfinite(rt));
}

TEST(MaxQuantImport, FailedImportLeavesTheOldLibraryWhole) {
  TempDir dir;
  const LibraryStore store(dir / "converted_library.ddb");
  ingest_library_store(write(dir, small_table()), 4, "mutation", store, true);
  // Counted through a store opened just for this statement; the count after the failed import is
  // taken the same way, from the file.
  const auto before = LibraryStore(store.db_path(), true).get_count("candidate");
  // Two labels and two masses against one intensity make the row invalid. It goes into bad.txt,
  // beside the valid table.
  const auto bad = write(dir, HEADER + row("AK", "Unmodified", "_AK_", 2, 1, 1, 1, "", "y1;y2", "1", "1;2"), "bad.txt");
  EXPECT_THROW(ingest_library_store(bad, 4, "mutation", store, true), karvost::ValueError);
  EXPECT_EQ(LibraryStore(store.db_path(), true).get_count("candidate"), before);
  // The partial file must be gone after a failure too, not only after a successful import.
  EXPECT_FALSE(fs::exists(partial_library_path(store.db_path())));
}

}  // namespace
