// The base library: partitions, and protein, peptide and modified_peptide
// built from FASTA files with the workflow's default settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <random>
#include <sstream>

#include "foundation/logging.h"
#include "spectral_library/base_library.h"
#include "spectral_library/partition.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace lg = karvost::log;
using namespace karvost::spectral_library;
using karvost::foundation::DIAWorkflowSettings;
using karvost::testing::TempDir;

// Trypsin/p with methionine loss on these proteins (worked out by hand):
//   P00001 MACDEFGHIKLMNPQSTVWYR: sites 0, 1, 10, 21 -> MACDEFGHIK (0),
//     ACDEFGHIK (1), ACDEFGHIKLMNPQSTVWYR (1), LMNPQSTVWYR (10);
//   P00003 PPPPKACDEFGHIKR: sites 0, 5, 14, 15 -> PPPPKACDEFGHIK (0),
//     ACDEFGHIK (5), ACDEFGHIKR (5);
//   P00002 holds X and O in every peptide: nothing is modified from it.
// P00003 comes first in the file; the protein table is sorted by accession.
const char* FASTA =
    ">sp|P00003|PROT3_HUMAN Third protein OS=Homo sapiens GN=PTHREE PE=1 SV=1\n"
    "PPPPKACDEFGHIKR\n"
    ">sp|P00001|PROT1_HUMAN First protein OS=Homo sapiens GN=PONE\n"
    "MACDEFGHIK\r\n"
    "LMNPQSTVWYR\r\n"
    ">tr|P00002|PROT2_HUMAN Second protein OS=Homo sapiens\n"
    "AAAAXAAAKOOOOOOOOK\n";

fs::path write_fasta(const TempDir& dir, const std::string& name, const std::string& text) {
  const fs::path p = dir / name;
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

DIAWorkflowSettings settings_with_threads(int threads) {
  DIAWorkflowSettings s;
  s.general.n_threads = threads;
  return s;
}

// Random proteins over the 20 residues with some K/R-rich stretches.
std::string random_fasta(std::size_t proteins, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const std::string residues = "ACDEFGHIKLMNPQRSTVWYKR";
  std::string out;
  for (std::size_t p = 0; p < proteins; ++p) {
    out += fmt::format(">sp|R{:05d}|RAND{}_HUMAN Random GN=G{}\n", (p * 7919) % 100000, p, p);
    const std::size_t len = 50 + rng() % 400;
    std::string seq = "M";
    for (std::size_t i = 1; i < len; ++i) seq += residues[rng() % residues.size()];
    out += seq + "\n";
  }
  return out;
}

struct LogCapture {
  std::vector<lg::Record> records;
  int id;
  LogCapture() {
    id = lg::add_sink(std::make_shared<lg::CallbackSink>([this](const lg::Record& r) { records.push_back(r); }),
                      lg::Level::DEBUG);
  }
  ~LogCapture() { lg::remove_sink(id); }
  std::size_t count_prefix(lg::Level level, const std::string& prefix) const {
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&](const lg::Record& r) {
      return r.level == level && r.message.starts_with(prefix);
    }));
  }
};

std::vector<std::string> texts(const Table& t, const std::string& column) {
  auto v = t.values<std::string>(column);
  return {v.begin(), v.end()};
}

TEST(Partition, DefaultKeysBinsAndErrors) {
  const Partition p;
  const auto keys = p.get_all_keys();
  ASSERT_EQ(keys.size(), 27u);
  EXPECT_EQ(keys.front(), "n_aas=(1-15);n_mods=(0-1);n_missed_cleavages=(0-1)");
  EXPECT_EQ(keys.back(), "n_aas=(41-inf);n_mods=(4-inf);n_missed_cleavages=(4-inf)");
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Bounds are inclusive; an infinite bin is open above.
  EXPECT_EQ(p.get_key(std::vector<double>{15, 5, 1}), "n_aas=(1-15);n_mods=(4-inf);n_missed_cleavages=(0-1)");
  EXPECT_EQ(p.get_key({{"n_aas", 41}, {"n_mods", 2}, {"n_missed_cleavages", 3}}),
            "n_aas=(41-inf);n_mods=(2-3);n_missed_cleavages=(2-3)");
  try {
    p.get_key(std::vector<double>{0, 0, 0});
    FAIL();
  } catch (const karvost::ValueError& e) {
    EXPECT_STREQ(e.what(), "Value 0 does not fall into any defined bins: ['(1-15)', '(16-40)', '(41-inf)']");
  }
  EXPECT_EQ(p.get_adjacent_partitions(keys.front()),
            (std::vector<std::string>{"n_aas=(16-40);n_mods=(0-1);n_missed_cleavages=(0-1)",
                                      "n_aas=(1-15);n_mods=(2-3);n_missed_cleavages=(0-1)",
                                      "n_aas=(1-15);n_mods=(0-1);n_missed_cleavages=(2-3)"}));
  EXPECT_TRUE(p.get_adjacent_partitions(keys.back()).empty());
  EXPECT_EQ(p.get_bins(keys.back())[0].key(), "(41-inf)");

  // Bins sort by min, then max; a float bound prints as given.
  const auto a = PartitionBin::from_tuple(std::int64_t{2}, 2.5);
  EXPECT_EQ(a.key(), "(2-2.5)");
  EXPECT_LT(PartitionBin::from_tuple(std::int64_t{1}, std::int64_t{9}), a);
  try {
    PartitionBin::from_tuple(std::int64_t{5}, std::int64_t{4});
    FAIL();
  } catch (const karvost::ValueError& e) {
    EXPECT_STREQ(e.what(), "Bin min_val (5) must be less than or equal to max_val (4).");
  }
  EXPECT_THROW(PartitionBin::from_tuple(std::nan(""), 1.0), karvost::TypeError);
  try {
    Partition(ConfigBins{{"n_aas", {{std::int64_t{1}, std::int64_t{2}}}}});
    FAIL();
  } catch (const karvost::ValueError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("config_bins keys ")) << e.what();
  }
}

TEST(BaseLibrary, DefaultSettingsBuildEveryTableFromTheFasta) {
  TempDir tmp;
  const fs::path fasta = write_fasta(tmp, "small.fasta", FASTA);
  const fs::path lib = tmp / std::string(BASE_LIBRARY_FILE_NAME);
  LogCapture logs;
  const auto count = create_base_library(lib, {fasta}, settings_with_threads(2));
  const LibraryStore store(lib, true);
  EXPECT_EQ(count, store.get_count("modified_peptide"));
  EXPECT_EQ(logs.count_prefix(lg::Level::INFO, "Created base library: " + lib.string() + ", with "), 1u);
  EXPECT_FALSE(fs::exists(store.temporary_db_path()));

  const Table proteins = store.fetch_df("SELECT * FROM protein");
  EXPECT_EQ(proteins.column_names(), LibraryStore::PROTEIN_TABLE_COLUMNS);
  EXPECT_EQ(texts(proteins, "protein_accession"), (std::vector<std::string>{"P00001", "P00002", "P00003"}));
  EXPECT_EQ(texts(proteins, "gene_org"), (std::vector<std::string>{"PONE", "", "PTHREE"}));
  EXPECT_EQ(texts(proteins, "protein_name")[0], "PROT1_HUMAN");
  EXPECT_EQ(texts(proteins, "sequence")[0], "MACDEFGHIKLMNPQSTVWYR");
  EXPECT_EQ(texts(proteins, "fasta_name")[0], "small.fasta");

  const Table peptides = store.get_peptide_df();
  std::vector<std::string> cols = {"peptide_index"};
  cols.insert(cols.end(), LibraryStore::PEPTIDE_TABLE_COLUMNS.begin(), LibraryStore::PEPTIDE_TABLE_COLUMNS.end());
  EXPECT_EQ(peptides.column_names(), cols);
  const auto seqs = texts(peptides, "sequence");
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
  const auto idx = peptides.values<std::int64_t>("peptide_index");
  for (std::size_t i = 0; i < idx.size(); ++i) EXPECT_EQ(idx[i], static_cast<std::int64_t>(i) + 1);
  // Every row is a stretch of its protein with the right terminal flags.
  std::map<std::string, std::string> protein_seq;
  for (std::size_t i = 0; i < proteins.num_rows(); ++i)
    protein_seq[texts(proteins, "protein_accession")[i]] = texts(proteins, "sequence")[i];
  const auto acc = texts(peptides, "protein_accession");
  const auto pos = peptides.values<std::int32_t>("position");
  for (std::size_t i = 0; i < peptides.num_rows(); ++i) {
    const std::string& ps = protein_seq.at(acc[i]);
    EXPECT_EQ(ps.substr(static_cast<std::size_t>(pos[i]), seqs[i].size()), seqs[i]);
    EXPECT_EQ(peptides.values<std::uint8_t>("protein_n_term")[i], pos[i] == 0);
    EXPECT_EQ(peptides.values<std::uint8_t>("protein_c_term")[i], pos[i] + seqs[i].size() == ps.size());
    EXPECT_EQ(texts(peptides, "digest_type")[i], "Specific");
  }
  EXPECT_EQ(std::count(seqs.begin(), seqs.end(), "ACDEFGHIK"), 2);

  const Table mods = store.get_modified_peptide_df();
  EXPECT_EQ(mods.column_names(),
            (std::vector<std::string>{"modified_peptide_index", "modified_sequence", "monoisotopic_mass", "n_aas",
                                      "n_mods", "peptide_indices", "protein_accessions", "n_missed_cleavages",
                                      "is_specific"}));
  const auto mseq = texts(mods, "modified_sequence");
  const auto mass = mods.values<double>("monoisotopic_mass");
  EXPECT_TRUE(std::is_sorted(mass.begin(), mass.end()));
  auto row_of = [&](const std::string& s) {
    auto it = std::find(mseq.begin(), mseq.end(), s);
    EXPECT_NE(it, mseq.end()) << s;
    return static_cast<std::size_t>(it - mseq.begin());
  };
  // The peptide shared by two proteins lists both rows, in peptide order.
  const std::size_t shared = row_of("AC(UniMod:4)DEFGHIK");
  const auto shared_accs = mods.list<std::string>("protein_accessions").row(shared);
  EXPECT_EQ(std::vector<std::string>(shared_accs.begin(), shared_accs.end()),
            (std::vector<std::string>{"P00001", "P00003"}));
  EXPECT_EQ(mods.list<std::int64_t>("peptide_indices").row(shared).size(), 2u);
  EXPECT_EQ(mods.values<std::int32_t>("n_mods")[shared], 1);  // the fixed carbamidomethyl counts
  EXPECT_EQ(mods.values<std::int32_t>("n_aas")[shared], 9);
  // At position 1 (behind the lost methionine) the peptide is protein
  // N-terminal and gets the acetyl form; at position 5 it does not.
  const std::size_t acetyl = row_of(".(UniMod:1)AC(UniMod:4)DEFGHIK");
  const auto acetyl_accs = mods.list<std::string>("protein_accessions").row(acetyl);
  EXPECT_EQ(std::vector<std::string>(acetyl_accs.begin(), acetyl_accs.end()), (std::vector<std::string>{"P00001"}));
  row_of("LM(UniMod:35)NPQSTVWYR");
  EXPECT_EQ(std::count(mseq.begin(), mseq.end(), ".(UniMod:1)LMNPQSTVWYR"), 0);
  EXPECT_EQ(mods.values<std::int32_t>("n_missed_cleavages")[row_of("AC(UniMod:4)DEFGHIKR")], 1);
  // Nothing from the protein with X and O: its three peptides are left out
  // with one warning that counts all of them, instead of stopping the build.
  for (const auto& s : mseq) EXPECT_EQ(s.find_first_of("XO"), std::string::npos) << s;
  EXPECT_EQ(logs.count_prefix(lg::Level::WARNING,
                              "Left out 3 peptide(s) holding characters other than the 20 residues (such as B, J, O, "
                              "U, X, Z or *) from 1 protein(s) of small.fasta: P00002"),
            1u);
  const auto specific = mods.values<std::uint8_t>("is_specific");
  EXPECT_TRUE(std::all_of(specific.begin(), specific.end(), [](auto v) { return v == 1; }));
}

TEST(BaseLibrary, SameFastaGivesIdenticalTablesOnAnyThreadCount) {
  TempDir tmp;
  // Enough proteins for several peptide chunks (8192 rows each) and many
  // rows with equal sequences and masses.
  const fs::path fasta = write_fasta(tmp, "random.fasta", random_fasta(150, 7));
  std::vector<std::pair<Table, Table>> results;
  for (int threads : {1, 4}) {
    const fs::path lib = tmp / fmt::format("lib{}.ddb", results.size());
    ASSERT_GT(create_base_library(lib, {fasta}, settings_with_threads(threads)), 5000);
    const LibraryStore store(lib, true);
    results.emplace_back(store.get_peptide_df(), store.get_modified_peptide_df());
  }
  for (std::size_t i = 1; i < results.size(); ++i) {
    EXPECT_TRUE(results[i].first.equals(results[0].first)) << "peptide table of run " << i;
    EXPECT_TRUE(results[i].second.equals(results[0].second)) << "modified_peptide table of run " << i;
  }
}

// Residues written in lower case (masked or annotated stretches) are
// residues: a FASTA with every other protein in lower case, and one with a
// lower-case stretch inside a protein, gives the library of its upper-case
// twin, stored sequences included.
TEST(BaseLibrary, LowerCaseResiduesGiveTheLibraryOfTheUpperCaseTwin) {
  TempDir tmp;
  const std::string upper = random_fasta(40, 11);
  std::string lower;
  std::size_t record = 0;
  std::istringstream lines(upper);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(">")) {
      ++record;
    } else if (record % 2 == 0) {
      std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
    } else if (record % 3 == 0 && line.size() > 40) {
      std::transform(line.begin() + 20, line.begin() + 40, line.begin() + 20,
                     [](unsigned char c) { return std::tolower(c); });
    }
    lower += line + "\n";
  }
  ASSERT_NE(lower, upper);
  std::vector<std::array<Table, 3>> tables;
  for (const auto& [name, text] : {std::pair{"upper.fasta", upper}, std::pair{"lower.fasta", lower}}) {
    // The file name is stored with each protein; both files carry one name.
    const TempDir folder;
    const fs::path lib = folder / "lib.ddb";
    LogCapture logs;
    create_base_library(lib, {write_fasta(folder, "proteins.fasta", text)}, settings_with_threads(2));
    EXPECT_EQ(logs.count_prefix(lg::Level::WARNING, "Left out"), 0u) << name;
    const LibraryStore store(lib, true);
    tables.push_back({store.fetch_df("SELECT * FROM protein ORDER BY protein_accession"), store.get_peptide_df(),
                      store.get_modified_peptide_df()});
  }
  ASSERT_GT(tables[0][2].num_rows(), 1000u);
  for (std::size_t t = 0; t < 3; ++t) EXPECT_TRUE(tables[1][t].equals(tables[0][t])) << "table " << t;
}

// Peptides with characters the library cannot read are left out over every
// chunk of the build, and one warning counts them all and names the files
// and the first proteins they come from.
TEST(BaseLibrary, LeftOutPeptidesAreCountedOverAllChunksWithTheirFiles) {
  TempDir tmp;
  // Enough proteins for several chunks of 2048 peptides; proteins 3, 10,
  // 17, ... each get one peptide (between two K) with a character that is
  // no residue.
  std::string text;
  std::size_t record = 0, n_marked = 0;
  std::istringstream lines(random_fasta(450, 3));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(">")) {
      ++record;
    } else if (record % 7 == 3) {
      line += "KPEPUTIDEK";
      ++n_marked;
    }
    text += line + "\n";
  }
  const fs::path first = write_fasta(tmp, "first.fasta", text);
  const fs::path second = write_fasta(tmp, "second.fasta", ">sp|Z00001|Z_HUMAN odd\nMKAAXAAAAKBBBBBBBK*GGGGGGGGK\n");
  const fs::path lib = tmp / "lib.ddb";
  const LibraryStore store(lib);
  build_protein_table(store, {first, second}, true);
  build_peptide_table(store, "trypsin/p", 0, {7, 35}, "specific", false, 1, true);
  ASSERT_GT(store.get_count("peptide"), 2 * 2048);  // three chunks or more
  LogCapture logs;
  build_modified_peptide_table(store, {}, {}, 0, /*chunk_factor=*/1, true);
  std::vector<std::string> warnings;
  for (const auto& r : logs.records)
    if (r.level == lg::Level::WARNING && r.message.starts_with("Left out")) warnings.push_back(r.message);
  ASSERT_EQ(warnings.size(), 1u);
  // Every marked protein's PEPUTIDEK (no missed cleavage) and the second
  // file's three peptides with X, B and "*".
  EXPECT_TRUE(warnings[0].starts_with(fmt::format("Left out {} peptide(s) ", n_marked + 3))) << warnings[0];
  EXPECT_NE(warnings[0].find(fmt::format("from {} protein(s) of first.fasta, second.fasta: ", n_marked + 1)),
            std::string::npos)
      << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with(fmt::format(" and {} more", n_marked + 1 - 5))) << warnings[0];
  const Table mods = store.get_modified_peptide_df();
  for (const auto& s : texts(mods, "modified_sequence"))
    EXPECT_EQ(s.find_first_of("UXB*"), std::string::npos) << s;
}

TEST(BaseLibrary, EmptyModificationSettingsAndSemiSpecificDigestion) {
  TempDir tmp;
  const fs::path fasta = write_fasta(tmp, "small.fasta", FASTA);
  DIAWorkflowSettings s = settings_with_threads(1);
  s.library.fixed_modifications = "";
  s.library.variable_modifications = ";";
  s.library.cleavage_mode = "semi-specific";
  const fs::path lib = tmp / "lib.ddb";
  create_base_library(lib, {fasta}, s);
  const LibraryStore store(lib, true);
  const Table mods = store.get_modified_peptide_df();
  const auto n_mods = mods.values<std::int32_t>("n_mods");
  EXPECT_TRUE(std::all_of(n_mods.begin(), n_mods.end(), [](auto v) { return v == 0; }));
  const Table types = store.fetch_df(
      "SELECT CAST(digest_type AS VARCHAR) AS t, COUNT(*) AS n FROM peptide GROUP BY t ORDER BY t");
  EXPECT_EQ(texts(types, "t"), (std::vector<std::string>{"Specific", "Specific-C", "Specific-N"}));
  // A modified peptide made only from semi-specific rows is not specific.
  const auto specific = mods.values<std::uint8_t>("is_specific");
  EXPECT_TRUE(std::any_of(specific.begin(), specific.end(), [](auto v) { return v == 0; }));
  EXPECT_TRUE(std::any_of(specific.begin(), specific.end(), [](auto v) { return v == 1; }));
}

TEST(BaseLibrary, BadInputIsAClearErrorAndLeavesTheLibraryAsItWas) {
  TempDir tmp;
  const fs::path good = write_fasta(tmp, "good.fasta", FASTA);
  const fs::path lib = tmp / "lib.ddb";
  const auto count = create_base_library(lib, {good}, settings_with_threads(1));

  struct Case {
    std::string name;
    std::function<void(DIAWorkflowSettings&, std::vector<fs::path>&)> change;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"missing FASTA", [&](auto&, auto& f) { f = {tmp / "missing.fasta"}; }, "missing.fasta"},
      {"empty FASTA", [&](auto&, auto& f) { f = {write_fasta(tmp, "empty.fasta", "")}; }, "empty.fasta"},
      {"record without sequence",
       [&](auto&, auto& f) { f = {write_fasta(tmp, "noseq.fasta", ">sp|A|B x\n>sp|C|D y\nPEPTIDEK\n")}; },
       "noseq.fasta"},
      {"non-UTF-8 header",
       [&](auto&, auto& f) { f = {write_fasta(tmp, "latin1.fasta", ">sp|A|B caf\xe9\nPEPTIDEK\n")}; },
       "latin1.fasta"},
      {"unknown enzyme", [](auto& s, auto&) { s.library.enzyme = "nonsense-ase"; }, "nonsense-ase"},
      {"unknown modification", [](auto& s, auto&) { s.library.variable_modifications = "Nothing@M"; },
       "Nothing@M"},
      {"impossible site", [](auto& s, auto&) { s.library.fixed_modifications = "Oxidation@U"; }, "Oxidation@U"},
  };
  for (const auto& c : cases) {
    DIAWorkflowSettings s = settings_with_threads(1);
    std::vector<fs::path> files = {good};
    c.change(s, files);
    try {
      create_base_library(lib, files, s);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const karvost::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.name << ": " << e.what();
    }
    // Every check comes before the first table is replaced.
    const LibraryStore store(lib, true);
    EXPECT_EQ(store.get_count("modified_peptide"), count) << c.name;
    EXPECT_EQ(store.get_count("protein"), 3) << c.name;
  }
}

}  // namespace
