#include "aggregation/protein_fdr.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/random.h"

#include "classifiers/classifier.h"
#include "peptide_search/q_values.h"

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

double q_of(const Table& t, const std::string& pg, std::int64_t decoy) {
  const auto names = t.values<std::string>("pg");
  const auto d = t.values<std::int64_t>("decoy");
  const auto q = t.values<double>("pg_qval");
  for (std::size_t i = 0; i < t.num_rows(); ++i)
    if (names[i] == pg && d[i] == decoy) return q[i];
  ADD_FAILURE() << "no row for " << pg;
  return NAN;
}

// Evidence rows: one precursor per (protein text, decoy, score).
struct Scored {
  std::string proteins;
  int decoy;
  double qval;
};
Table evidence_of(const std::vector<Scored>& rows) {
  std::vector<std::string> proteins, seq, run;
  std::vector<std::int64_t> decoy, precursor;
  std::vector<double> proba, qval;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    proteins.push_back(rows[i].proteins);
    seq.push_back("PEPTIDE" + std::to_string(i));
    run.push_back("a");
    decoy.push_back(rows[i].decoy);
    precursor.push_back(static_cast<std::int64_t>(1000 + i));
    proba.push_back(rows[i].qval);
    qval.push_back(rows[i].qval);
  }
  Table t;
  t.add_column("precursor_index", std::move(precursor));
  t.add_column("run", std::move(run));
  t.add_column("decoy", std::move(decoy));
  t.add_column("proba", std::move(proba));
  t.add_column("qval", std::move(qval));
  t.add_column("modified_sequence", std::move(seq));
  t.add_column("proteins", std::move(proteins));
  return t;
}

// A target protein and the decoy protein of its name compete; the winners
// are counted along their best precursor's score, and a group takes the
// q-value at the score of its best member. Along 0.001 A (target wins over
// 0.2), 0.002 B (decoy wins over 0.3), 0.004 C (a target alone), 0.005 D
// (a decoy alone), 0.02 F (target): decoys / targets = 0, 1/1, 1/2, 2/2,
// 2/3, so the q-values are 0, 1/2, 1/2, 2/3, 2/3. The group "A;C" takes A's.
TEST(PerformProteinFdr, TargetAndDecoyProteinsCompeteAndDecoysAreCounted) {
  const Table evidence = evidence_of({{"A", 0, 0.001}, {"A", 1, 0.2}, {"B", 0, 0.3}, {"B", 1, 0.002},
                                      {"C", 0, 0.004}, {"D", 1, 0.005}, {"F", 0, 0.02}, {"A;C", 0, 0.03}});
  const Table rows = rows_of({{"A", 0, 0.001}, {"C", 0, 0.004}, {"A;C", 0, 0.03}, {"F", 0, 0.02}, {"B", 1, 0.002}});
  const Table out = perform_protein_fdr(rows, &evidence);
  const double e = 1e-6;
  EXPECT_DOUBLE_EQ(q_of(out, "A", 0), 0.0);
  EXPECT_DOUBLE_EQ(q_of(out, "A;C", 0), 0.0);
  EXPECT_NEAR(q_of(out, "C", 0), 1.0 / (2.0 + e), 1e-9);
  EXPECT_NEAR(q_of(out, "F", 0), 2.0 / (3.0 + e), 1e-9);
  EXPECT_NEAR(q_of(out, "B", 1), 1.0 / (2.0 + e), 1e-9);
  // Targets first, then decoys; both runs' rows of a group carry one value.
  const auto decoy = out.values<std::int64_t>("decoy");
  ASSERT_EQ(out.num_rows(), rows.num_rows());
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(decoy[i], 0) << i;
  EXPECT_EQ(decoy[8], 1);
  EXPECT_EQ(out.values<double>("pg_qval")[0], out.values<double>("pg_qval")[4]);
}

// Equal scores of a target and its decoy are a fair coin by the name, not
// a win for the target; tied winners count together.
TEST(PerformProteinFdr, TiesAreNoWinForTheTarget) {
  std::vector<Scored> scored;
  std::vector<Group> groups;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "P" + std::to_string(i);
    scored.push_back({name, 0, 0.004});
    scored.push_back({name, 1, 0.004});
    groups.push_back({name, 0, 0.004});
  }
  const Table evidence = evidence_of(scored);
  const Table out = perform_protein_fdr(rows_of(groups), &evidence);
  // About half the names go to the decoy; every winner ties, so every group
  // has the q-value of the whole block, near 1.
  for (double q : out.values<double>("pg_qval")) {
    EXPECT_GT(q, 0.6);
    EXPECT_LE(q, 1.0);
  }
}

// Proteins of a study with truth: 2,000 proteins of 1-6 precursors, each
// precursor with its decoy; in a fifth of the proteins one or more
// precursors are present, scored from clearly to barely above the null
// (normal scores around 1.5 to 5 against the null's 0), every other
// precursor and every decoy scores like the null. The q-values come from
// counting decoys along the scores, as a search's do, and the precursor
// filter at 1% leaves a dozen or two decoys beside hundreds of targets.
// Counting over all scored precursors, the absent proteins among the
// groups passing 1% stay near 1%, and most present proteins with a passing
// precursor pass. (Scaling the counted q-values of the passing rows alone
// by targets / decoys cut every group behind the first decoy.)
struct Study {
  Table rows, evidence;
  std::set<std::string> present;
};
Study study(std::uint64_t seed) {
  foundation::Rng rng(seed);
  Study s;
  std::vector<std::string> names;
  std::vector<int> decoy;
  std::vector<double> score;
  for (int p = 0; p < 2000; ++p) {
    const std::string name = "P" + std::to_string(p);
    const bool present = rng.uniform() < 0.2;
    if (present) s.present.insert(name);
    const auto n = rng.uniform_int(1, 6);
    const auto n_present = present ? rng.uniform_int(1, n) : 0;
    for (std::int64_t k = 0; k < n; ++k) {
      names.push_back(name);
      decoy.push_back(0);
      score.push_back(rng.normal() + (k < n_present ? rng.uniform(1.5, 5.0) : 0.0));
      names.push_back(name);
      decoy.push_back(1);
      score.push_back(rng.normal());
    }
  }
  std::vector<double> proba(score.size());
  std::vector<std::uint8_t> flags(score.size());
  for (std::size_t i = 0; i < score.size(); ++i) {
    proba[i] = 1.0 / (1.0 + std::exp(3.0 * score[i]));
    flags[i] = static_cast<std::uint8_t>(decoy[i]);
  }
  const auto q = peptide_search::calculate_q_values(std::span<const double>(proba), flags);
  std::vector<Scored> scored;
  for (std::size_t i = 0; i < score.size(); ++i) scored.push_back({names[i], decoy[i], q[i]});
  s.evidence = evidence_of(scored);
  s.evidence.add_column("proba", proba);
  std::vector<std::uint8_t> pass(q.size());
  for (std::size_t i = 0; i < q.size(); ++i) pass[i] = q[i] <= 0.01;
  s.rows = s.evidence.filter(pass);
  s.rows.add_column("pg", s.rows.column_ptr("proteins"));
  return s;
}

TEST(PerformProteinFdr, CountingOverEveryScoredPrecursorHoldsTheFdrWithFewDecoys) {
  double false_groups = 0, passing_groups = 0, present_passing = 0, present_candidates = 0;
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    const Study s = study(seed);
    const Table out = perform_protein_fdr(s.rows, &s.evidence);
    std::set<std::string> passing, candidates;
    const auto pg = out.values<std::string>("pg");
    const auto decoy = out.values<std::int64_t>("decoy");
    const auto q = out.values<double>("pg_qval");
    for (std::size_t i = 0; i < out.num_rows(); ++i) {
      if (decoy[i] != 0) continue;
      candidates.insert(std::string(pg[i]));
      if (q[i] <= 0.01) passing.insert(std::string(pg[i]));
    }
    for (const auto& name : passing) false_groups += s.present.count(name) ? 0 : 1;
    for (const auto& name : candidates) {
      if (!s.present.count(name)) continue;
      present_candidates += 1;
      present_passing += passing.count(name);
    }
    passing_groups += static_cast<double>(passing.size());
  }
  EXPECT_LE(false_groups / passing_groups, 0.015) << false_groups << " of " << passing_groups;
  EXPECT_GE(present_passing / present_candidates, 0.9) << present_passing << " of " << present_candidates;
  RecordProperty("false_groups", std::to_string(false_groups));
  RecordProperty("passing_groups", std::to_string(passing_groups));
  RecordProperty("present_passing", std::to_string(present_passing) + " of " + std::to_string(present_candidates));
}

// Without other evidence the passing rows are their own; a group named by
// no evidence row of its side keeps the score of its own rows.
TEST(PerformProteinFdr, RowsAreTheirOwnEvidenceWhenNoneIsGiven) {
  const Table rows = rows_of({{"T1", 0, 0.001}, {"T2", 0, 0.002}, {"D1", 1, 0.003}, {"T3", 0, 0.004}});
  const Table out = perform_protein_fdr(rows);
  EXPECT_DOUBLE_EQ(q_of(out, "T1", 0), 0.0);
  EXPECT_DOUBLE_EQ(q_of(out, "T2", 0), 0.0);
  EXPECT_NEAR(q_of(out, "T3", 0), 1.0 / (3.0 + 1e-6), 1e-9);
  const Table other = evidence_of({{"T1", 0, 0.001}, {"D1", 1, 0.0015}});
  const Table with_other = perform_protein_fdr(rows, &other);
  EXPECT_NEAR(q_of(with_other, "T2", 0), 1.0 / (1.0 + 1e-6), 1e-9);  // its own 0.002, behind D1
}

TEST(PerformProteinFdr, WithoutDecoysEveryGroupPassesWithAWarning) {
  const Table rows = rows_of({{"P1", 0, 0.1}, {"P2", 0, 0.2}, {"P3", 0, 0.3}});
  log::CaptureScope captured;
  const Table out = perform_protein_fdr(rows);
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
  const Table out = perform_protein_fdr(rows);
  ASSERT_EQ(out.num_rows(), 6u);  // 4 target rows, 2 decoy rows
  EXPECT_FALSE(out.column("pg_qval").is_valid(1));
  EXPECT_TRUE(out.column("pg_qval").is_valid(3));
  // A single group is scored (nothing is split for training).
  EXPECT_EQ(perform_protein_fdr(rows_of({{"D1", 1, 0.5}})).num_rows(), 2u);
  // Missing columns are named, of the rows and of the evidence.
  try {
    perform_protein_fdr(rows.select({"pg", "decoy", "proba"}));
    FAIL() << "expected a KeyError";
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "Missing required columns: {'precursor_index', 'run', 'proteins', 'sequence'}");
  }
  const Table bare = rows.select({"decoy", "proba"});
  try {
    perform_protein_fdr(rows, &bare);
    FAIL() << "expected a KeyError";
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "The protein-group FDR evidence lacks the columns {'proteins'}");
  }
}

// A classifier that scores the rows it was trained on by their label and
// every other row alike: trained and scored on the same proteins it would
// put every target ahead of every decoy. Cross-fitted, no protein is scored
// by a fit that saw it, so the null proteins' targets and decoys stay tied.
class MemorisingClassifier final : public classifiers::ClassifierMixin {
 public:
  bool fitted() const override { return !seen_.empty(); }
  void fit(const NDArray<double>& x, const NDArray<std::int64_t>& y, bool = false) override {
    ++*fits_;
    const auto k = x.dim(1);
    for (std::int64_t i = 0; i < x.dim(0); ++i)
      seen_[std::vector<double>(x.data() + i * k, x.data() + (i + 1) * k)] = y.data()[i];
  }
  void fit(const NDArray<float>& x, const NDArray<std::int64_t>& y, bool = false) override {
    fit(classifiers::to_double(x), y);
  }
  NDArray<double> predict_proba(const NDArray<double>& x) const override {
    const auto k = x.dim(1);
    std::vector<double> p;
    for (std::int64_t i = 0; i < x.dim(0); ++i) {
      const auto it = seen_.find(std::vector<double>(x.data() + i * k, x.data() + (i + 1) * k));
      const double decoy = it == seen_.end() ? 0.5 : static_cast<double>(it->second);
      p.push_back(1.0 - decoy);
      p.push_back(decoy);
    }
    return NDArray<double>(std::move(p), {x.dim(0), 2});
  }
  NDArray<float> predict_proba(const NDArray<float>& x) const override {
    return classifiers::to_float(predict_proba(classifiers::to_double(x)));
  }
  foundation::Snapshot to_state_dict() const override { return {{"_fitted", fitted()}}; }
  void from_state_dict(const foundation::Snapshot&) override {}
  std::unique_ptr<ClassifierMixin> clone() const override { return std::make_unique<MemorisingClassifier>(*this); }

  std::shared_ptr<int> fits_ = std::make_shared<int>(0);

 private:
  std::map<std::vector<double>, std::int64_t> seen_;
};

TEST(PerformProteinFdr, AClassifierNeverScoresTheProteinsItWasTrainedOn) {
  // 300 absent proteins of three precursors, each scored like its decoy.
  foundation::Rng rng(5);
  std::vector<Scored> scored;
  std::vector<Group> groups;
  for (int p = 0; p < 300; ++p) {
    const std::string name = "N" + std::to_string(p);
    for (int k = 0; k < 3; ++k) {
      scored.push_back({name, 0, rng.uniform()});
      scored.push_back({name, 1, rng.uniform()});
    }
    groups.push_back({name, 0, 0.005});
  }
  const Table evidence = evidence_of(scored);
  MemorisingClassifier memorising;
  const Table out = perform_protein_fdr(rows_of(groups), memorising, &evidence);
  EXPECT_EQ(*memorising.fits_, 3);  // one fit per fold
  for (double q : out.values<double>("pg_qval")) EXPECT_GT(q, 0.3);
  // Too few decoy proteins to train on: the best precursor ranks them.
  MemorisingClassifier few;
  const Table small = evidence_of({{"A", 0, 0.001}, {"A", 1, 0.2}, {"B", 1, 0.002}});
  const Table ranked = perform_protein_fdr(rows_of({{"A", 0, 0.001}}), few, &small);
  EXPECT_EQ(*few.fits_, 0);
  EXPECT_DOUBLE_EQ(q_of(ranked, "A", 0), 0.0);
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

}  // namespace
}  // namespace karvost::aggregation
