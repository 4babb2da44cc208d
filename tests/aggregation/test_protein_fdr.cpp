#include "aggregation/protein_fdr.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/random.h"

#include "classifiers/protein_group_mlp.h"
#include "feature_rank_stub.h"

namespace karvost::aggregation {
namespace {

using foundation::Column;
using foundation::ColumnData;

struct Group {
  std::string pg;
  int decoy;
  double proba;  // every row of the group
};

// Two rows per group (runs "a" and "b"), precursor index = group position.
Table rows_of(const std::vector<Group>& groups) {
  std::vector<std::string> pg, run, proteins, seq;
  std::vector<std::int64_t> decoy, precursor;
  std::vector<double> proba;
  for (const char* r : {"a", "b"}) {
    for (std::size_t g = 0; g < groups.size(); ++g) {
      pg.push_back(groups[g].pg);
      run.push_back(r);
      proteins.push_back(groups[g].pg);
      seq.push_back("PEPTIDE" + std::to_string(g));
      decoy.push_back(groups[g].decoy);
      precursor.push_back(static_cast<std::int64_t>(g));
      proba.push_back(groups[g].proba);
    }
  }
  Table t;
  t.add_column("precursor_index", std::move(precursor));
  t.add_column("run", std::move(run));
  t.add_column("decoy", std::move(decoy));
  t.add_column("proba", std::move(proba));
  t.add_column("modified_sequence", std::move(seq));
  t.add_column("proteins", std::move(proteins));
  t.add_column("pg", std::move(pg));
  return t;
}

// The decoy probability is the best score, which orders the groups as
// their proba does.
FeatureRankStub best_score_stub() {
  return FeatureRankStub([](std::span<const double> f) { return f[5]; });
}

double q_of(const Table& t, const std::string& pg, std::int64_t decoy) {
  const auto names = t.values<std::string>("pg");
  const auto d = t.values<std::int64_t>("decoy");
  const auto q = t.values<double>("pg_qval");
  for (std::size_t i = 0; i < t.num_rows(); ++i)
    if (names[i] == pg && d[i] == decoy) return q[i];
  ADD_FAILURE() << "no row for " << pg;
  return NAN;
}

// 10 target and 5 decoy groups: the counted q-values are doubled.
TEST(PerformProteinFdr, ScalesCountedQValuesByTargetsOverDecoys) {
  std::vector<Group> groups;
  for (int i = 0; i < 10; ++i) groups.push_back({"T" + std::to_string(i), 0, 0.01 * (i < 5 ? i + 1 : i + 2)});
  groups.push_back({"D0", 1, 0.055});  // after five targets
  for (int i = 1; i < 5; ++i) groups.push_back({"D" + std::to_string(i), 1, 0.1 + 0.1 * i});
  const Table rows = rows_of(groups);

  FeatureRankStub stub = best_score_stub();
  const Table out = perform_protein_fdr(rows, stub);

  // Along ascending proba: T0..T4, D0, T5..T9, D1..D4. Counted q-values
  // (decoys / (targets + 1e-6), minimum from the end): 0 for T0..T4,
  // 1/10 for D0 and T5..T9, then 2/10 .. 5/10; then times 10 / 5.
  const double e = 1e-6;
  for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(q_of(out, "T" + std::to_string(i), 0), 0.0);
  for (int i = 5; i < 10; ++i) EXPECT_NEAR(q_of(out, "T" + std::to_string(i), 0), 2.0 * 1 / (10 + e), 1e-12);
  EXPECT_NEAR(q_of(out, "D0", 1), 2.0 * 1 / (10 + e), 1e-12);
  for (int i = 1; i < 5; ++i) EXPECT_NEAR(q_of(out, "D" + std::to_string(i), 1), 2.0 * (i + 1) / (10 + e), 1e-12);

  // Rows: all targets, then all decoys, each part in row order; both runs'
  // rows of a group carry the same value.
  ASSERT_EQ(out.num_rows(), rows.num_rows());
  const auto decoy = out.values<std::int64_t>("decoy");
  const auto run = out.values<std::string>("run");
  const auto pg = out.values<std::string>("pg");
  const auto q = out.values<double>("pg_qval");
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(decoy[i], 0);
  for (std::size_t i = 20; i < 30; ++i) EXPECT_EQ(decoy[i], 1);
  EXPECT_EQ(run[0], "a");
  EXPECT_EQ(run[10], "b");
  EXPECT_EQ(pg[10], "T0");
  EXPECT_EQ(q[7], q[17]);

  // The classifier saw 15 - ceil(3) = 12 training groups with their 7
  // features as they are (it standardises them itself): every group has
  // two rows of one precursor in two runs.
  EXPECT_EQ(stub.fits, 1);
  EXPECT_EQ(stub.train_features, 7u);
  ASSERT_EQ(stub.train_rows, 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(stub.train_x[i * 7 + 0], 2.0) << "count of row " << i;
    EXPECT_EQ(stub.train_x[i * 7 + 3], 1.0) << "n_precursor of row " << i;
    EXPECT_EQ(stub.train_x[i * 7 + 4], 2.0) << "n_runs of row " << i;
  }
}

TEST(PerformProteinFdr, WithoutDecoyGroupsEveryGroupPassesWithAWarning) {
  const Table rows = rows_of({{"P1", 0, 0.1}, {"P2", 0, 0.2}, {"P3", 0, 0.3}});
  FeatureRankStub stub = best_score_stub();
  log::CaptureScope captured;
  const Table out = perform_protein_fdr(rows, stub);
  EXPECT_EQ(stub.fits, 0);
  ASSERT_EQ(out.num_rows(), 6u);
  EXPECT_FALSE(out.column("pg_qval").has_nulls());
  for (double q : out.values<double>("pg_qval")) EXPECT_EQ(q, 0.0);
  EXPECT_TRUE(captured.contains(log::Level::WARNING, "No decoy protein group among 3 target groups"));
}

TEST(PerformProteinFdr, EdgeCasesOfRowsAndGroups) {
  // A row without a group keeps a missing q-value; a decoy value other
  // than 0 or 1 leaves the result.
  Table rows = rows_of({{"P1", 0, 0.1}, {"P2", 0, 0.2}, {"D1", 1, 0.9}, {"X", 2, 0.5}});
  std::vector<std::string> pg(rows.values<std::string>("pg").begin(), rows.values<std::string>("pg").end());
  std::vector<std::uint8_t> valid(pg.size(), 1);
  valid[1] = 0;  // P2 in run a
  rows.add_column("pg", Column(ColumnData(pg), valid));
  FeatureRankStub stub = best_score_stub();
  const Table out = perform_protein_fdr(rows, stub);
  ASSERT_EQ(out.num_rows(), 6u);  // 4 target rows, 2 decoy rows
  EXPECT_FALSE(out.column("pg_qval").is_valid(1));
  EXPECT_TRUE(out.column("pg_qval").is_valid(3));

  // A group without any score cannot be ranked.
  EXPECT_THROW(perform_protein_fdr(rows_of({{"P1", 0, NAN}, {"D1", 1, 0.5}}), stub), ValueError);
  // A single group cannot be split for training.
  EXPECT_THROW(perform_protein_fdr(rows_of({{"D1", 1, 0.5}}), stub), ValueError);
  // Missing columns are named.
  try {
    perform_protein_fdr(rows.select({"pg", "decoy", "proba"}), stub);
    FAIL() << "expected a KeyError";
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "Missing required columns: {'precursor_index', 'run', 'proteins', 'sequence'}");
  }
}

TEST(ProteinGroupFeatures, CountsPerGroupAndDecoyFlag) {
  Table t;
  t.add_column("pg", std::vector<std::string>{"B", "A", "A", "A", "A", "B"});
  t.add_column("decoy", std::vector<std::int64_t>{0, 0, 0, 0, 1, 0});
  t.add_column("precursor_index", std::vector<std::int64_t>{7, 1, 1, 2, 9, 8});
  t.add_column("run", std::vector<std::string>{"r1", "r1", "r2", "r2", "r1", "r1"});
  t.add_column("sequence", std::vector<std::string>{"S", "PEP", "PEP", "PEP", "QQ", "T"});
  t.add_column("modified_sequence", std::vector<std::string>{"S", "PEP", "PEP", "PEM", "QQ", "T"});
  t.add_column("proteins", std::vector<std::string>{"B;C", "A", "A", "A", "A", "B"});
  t.add_column("proba", std::vector<float>{0.5f, 0.1f, 0.2f, 0.6f, 0.9f, 0.25f});

  const Table f = protein_group_features(t);
  // Groups ascending by pg, then decoy: (A,0), (A,1), (B,0).
  EXPECT_EQ(std::vector<std::string>(f.values<std::string>("pg").begin(), f.values<std::string>("pg").end()),
            (std::vector<std::string>{"A", "A", "B"}));
  const std::vector<std::vector<double>> want = {
      // count, mean, n_peptides, n_precursor, n_runs, best, worst
      {3, (0.1 + 0.2 + 0.6) / 3, 1, 2, 2, 0.1, 0.6},
      {1, 0.9, 1, 1, 1, 0.9, 0.9},
      {2, (0.5 + 0.25) / 2, 2, 2, 1, 0.25, 0.5},
  };
  for (std::size_t g = 0; g < want.size(); ++g) {
    for (std::size_t j = 0; j < PROTEIN_GROUP_FEATURES.size(); ++j) {
      EXPECT_NEAR(f.values<double>(PROTEIN_GROUP_FEATURES[j])[g], want[g][j], 1e-6)
          << "group " << g << " " << PROTEIN_GROUP_FEATURES[j];
    }
  }
  EXPECT_EQ(f.values<std::string>("proteins")[2], "B;C");
  EXPECT_EQ(f.values<std::string>("genes")[0], "");

  // Without `sequence`, peptides are counted by modified sequence.
  const Table g = protein_group_features(t.select({"pg", "decoy", "precursor_index", "run", "modified_sequence",
                                                   "proteins", "proba"}));
  EXPECT_EQ(g.values<double>("n_peptides")[0], 2.0);
}

// Groups of 1-4 precursors seen in 1-3 of the runs "a", "b", "c", with
// scores drawn at a fixed seed: targets mostly low, a quarter of them like
// the decoys, so that the ranking is not trivial.
Table mixed_groups(std::size_t targets, std::size_t decoys, std::uint64_t seed) {
  foundation::Rng rng(seed);
  std::vector<std::string> pg, run, proteins, seq;
  std::vector<std::int64_t> decoy, precursor;
  std::vector<double> proba;
  std::int64_t next_precursor = 0;
  for (std::size_t g = 0; g < targets + decoys; ++g) {
    const bool is_decoy = g >= targets;
    const bool false_target = !is_decoy && rng.uniform() < 0.25;
    const std::string name = (is_decoy ? "rev_P" : "P") + std::to_string(g);
    const auto n_precursors = rng.uniform_int(1, 4);
    const auto n_runs = rng.uniform_int(1, 3);
    for (std::int64_t k = 0; k < n_precursors; ++k, ++next_precursor) {
      for (std::int64_t r = 0; r < n_runs; ++r) {
        pg.push_back(name);
        proteins.push_back(name);
        run.push_back(std::string(1, static_cast<char>('a' + r)));
        seq.push_back(name + "PEP" + std::to_string(k % 3));
        decoy.push_back(is_decoy ? 1 : 0);
        precursor.push_back(next_precursor);
        proba.push_back(is_decoy || false_target ? rng.uniform(0.0, 0.01) : rng.uniform(0.0, 0.002));
      }
    }
  }
  Table t;
  t.add_column("precursor_index", std::move(precursor));
  t.add_column("run", std::move(run));
  t.add_column("decoy", std::move(decoy));
  t.add_column("proba", std::move(proba));
  t.add_column("modified_sequence", std::move(seq));
  t.add_column("proteins", std::move(proteins));
  t.add_column("pg", std::move(pg));
  return t;
}

// The default perceptron's q-values on a fixed input, pinned to the values
// it gave when they were taken: moving or restructuring the classifier
// code must leave them as they are.
TEST(PerformProteinFdr, DefaultPerceptronGivesThePinnedQValues) {
  classifiers::ProteinGroupMLP perceptron;
  const Table out = perform_protein_fdr(mixed_groups(60, 15, 7), perceptron);
  // One q-value per group, every row of a group carrying the same one.
  std::map<std::string, double> q_of_group;
  const auto pg = out.values<std::string>("pg");
  const auto q = out.values<double>("pg_qval");
  for (std::size_t i = 0; i < out.num_rows(); ++i) {
    const auto [it, inserted] = q_of_group.try_emplace(std::string(pg[i]), q[i]);
    if (!inserted) {
      EXPECT_EQ(it->second, q[i]) << pg[i];
    }
  }
  const std::map<std::string, double> pinned = {
      {"P0", 0},
      {"P1", 0},
      {"P10", 0},
      {"P11", 0.1454545428099174},
      {"P12", 0},
      {"P13", 0},
      {"P14", 0},
      {"P15", 0},
      {"P16", 0},
      {"P17", 0},
      {"P18", 0},
      {"P19", 0},
      {"P2", 0},
      {"P20", 0},
      {"P21", 0},
      {"P22", 0},
      {"P23", 0},
      {"P24", 0},
      {"P25", 0},
      {"P26", 0},
      {"P27", 0.1454545428099174},
      {"P28", 0},
      {"P29", 0.28571428061224502},
      {"P3", 0},
      {"P30", 0},
      {"P31", 0},
      {"P32", 0.076923075443787015},
      {"P33", 0},
      {"P34", 0},
      {"P35", 0},
      {"P36", 0},
      {"P37", 0.34482758026159344},
      {"P38", 0},
      {"P39", 0.61016948118356817},
      {"P4", 0},
      {"P40", 0},
      {"P41", 0},
      {"P42", 0},
      {"P43", 0.1454545428099174},
      {"P44", 0},
      {"P45", 0},
      {"P46", 0},
      {"P47", 0},
      {"P48", 0},
      {"P49", 0},
      {"P5", 0},
      {"P50", 0},
      {"P51", 0},
      {"P52", 0},
      {"P53", 0},
      {"P54", 0},
      {"P55", 0},
      {"P56", 0.73333332111111138},
      {"P57", 0},
      {"P58", 0},
      {"P59", 0},
      {"P6", 0.34482758026159344},
      {"P7", 0},
      {"P8", 0},
      {"P9", 0},
      {"rev_P60", 0.99999998333333362},
      {"rev_P61", 0.55172412841854956},
      {"rev_P62", 0.34482758026159344},
      {"rev_P63", 0.21818181421487612},
      {"rev_P64", 0.076923075443787015},
      {"rev_P65", 0.41379309631391215},
      {"rev_P66", 0.8666666522222225},
      {"rev_P67", 0.93333331777777806},
      {"rev_P68", 0.61016948118356817},
      {"rev_P69", 0.73333332111111138},
      {"rev_P70", 0.28571428061224502},
      {"rev_P71", 0.67796609020396459},
      {"rev_P72", 0.1454545428099174},
      {"rev_P73", 0.79999998666666694},
      {"rev_P74", 0.48275861236623085},
  };
  ASSERT_EQ(q_of_group.size(), pinned.size());
  for (const auto& [name, value] : pinned) EXPECT_NEAR(q_of_group[name], value, 1e-12) << name;
}

TEST(PerformProteinFdr, DefaultClassifierRanksTargetsFirst) {
  // Target groups score well (low proba), decoys badly; the perceptron
  // learns it and the target groups come out with q-value 0.
  std::vector<Group> groups;
  for (int i = 0; i < 30; ++i) groups.push_back({"T" + std::to_string(100 + i), 0, 0.01 + 0.001 * i});
  for (int i = 0; i < 10; ++i) groups.push_back({"D" + std::to_string(100 + i), 1, 0.6 + 0.01 * i});
  const Table out = perform_protein_fdr(rows_of(groups));
  const auto decoy = out.values<std::int64_t>("decoy");
  const auto q = out.values<double>("pg_qval");
  for (std::size_t i = 0; i < out.num_rows(); ++i) {
    if (decoy[i] == 0) {
      EXPECT_EQ(q[i], 0.0) << i;
    } else {
      EXPECT_GT(q[i], 0.0) << i;
    }
  }
}



// q-values per group name of a perform_protein_fdr result.
std::map<std::string, double> q_by_group(const Table& out) {
  std::map<std::string, double> q;
  for (std::size_t i = 0; i < out.num_rows(); ++i) {
    q[std::string(out.values<std::string>("pg")[i])] = out.values<double>("pg_qval")[i];
  }
  return q;
}

TEST(PerformProteinFdr, FewDecoyGroupsRankGroupsByTheirBestPrecursor) {
  // What a small study leaves: 16 target groups of 30-180 precursors, 8 of
  // a single one, and 6 decoy groups of a single precursor that passed the
  // precursor FDR, one of them scored better than some whole groups' mean.
  // Trained on these few groups the perceptron ranked such a decoy above
  // large target groups and failed them all; ranked by their best precursor
  // every large group passes.
  foundation::Rng rng(3);
  Table rows;
  std::vector<std::string> pg;
  std::vector<std::int64_t> decoy, precursor;
  std::vector<double> proba;
  std::int64_t next = 0;
  auto add = [&](const std::string& name, int is_decoy, int n, double lo, double hi) {
    for (int k = 0; k < n; ++k) {
      pg.push_back(name);
      decoy.push_back(is_decoy);
      precursor.push_back(next++);
      proba.push_back(k == 0 ? lo : rng.uniform(lo, hi));
    }
  };
  for (int g = 0; g < 16; ++g) add("T" + std::to_string(g), 0, 30 + 10 * g, 1e-7, 2e-3);
  for (int g = 0; g < 8; ++g) add("S" + std::to_string(g), 0, 1, 1e-4 + 1e-4 * g, 1e-3);
  for (int g = 0; g < 6; ++g) add("D" + std::to_string(g), 1, 1, 5e-5 + 2e-4 * g, 1e-3);
  rows.add_column("pg", pg);
  rows.add_column("proteins", pg);
  rows.add_column("modified_sequence", std::vector<std::string>(pg.size(), "PEPTIDE"));
  rows.add_column("run", std::vector<std::string>(pg.size(), "r1"));
  rows.add_column("decoy", decoy);
  rows.add_column("precursor_index", precursor);
  rows.add_column("proba", proba);

  const auto q = q_by_group(perform_protein_fdr(rows));
  for (int g = 0; g < 16; ++g) EXPECT_EQ(q.at("T" + std::to_string(g)), 0.0) << g;
  // Behind the best decoy, the single-precursor targets carry the decoy
  // share (at best 1 decoy in 18 targets, behind S1) scaled by 24 targets
  // / 6 decoys.
  for (int g = 0; g < 8; ++g) EXPECT_GT(q.at("S" + std::to_string(g)), 0.01) << g;
  EXPECT_NEAR(q.at("S0"), 1.0 / 18.0 * 4.0, 1e-7);
  EXPECT_NEAR(q.at("S1"), 1.0 / 18.0 * 4.0, 1e-7);
}

TEST(PerformProteinFdr, EnoughDecoyGroupsTrainThePerceptron) {
  // 270 groups, 70 of them decoys: the training part holds more than
  // MIN_DECOY_GROUPS_TO_TRAIN decoys, so the default is the perceptron.
  const Table rows = mixed_groups(200, 70, 11);
  classifiers::ProteinGroupMLP perceptron;
  EXPECT_EQ(q_by_group(perform_protein_fdr(rows)), q_by_group(perform_protein_fdr(rows, perceptron)));
}

}  // namespace
}  // namespace karvost::aggregation
