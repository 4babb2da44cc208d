#include "aggregation/protein_inference.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "foundation/random.h"

namespace karvost::aggregation {
namespace {

using foundation::Column;
using foundation::ColumnData;

std::vector<std::string> text_column(const Table& t, const std::string& name) {
  const Column& c = t.column(name);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < c.size(); ++i) out.push_back(c.is_valid(i) ? c.text_at(i) : "<missing>");
  return out;
}

// Precursor rows: one per (run, precursor) with the given ids and decoy flags.
Table precursor_rows(const std::vector<std::int64_t>& precursor, const std::vector<std::string>& proteins,
                     const std::vector<std::int64_t>& decoy, int runs = 1) {
  std::vector<std::int64_t> p, d;
  std::vector<std::string> ids, run;
  for (int r = 0; r < runs; ++r) {
    for (std::size_t i = 0; i < precursor.size(); ++i) {
      p.push_back(precursor[i]);
      ids.push_back(proteins[i]);
      d.push_back(decoy[i]);
      run.push_back("run" + std::to_string(r));
    }
  }
  Table t;
  t.add_column("precursor_index", std::move(p));
  t.add_column("run", std::move(run));
  t.add_column("proteins", std::move(ids));
  t.add_column("decoy", std::move(d));
  return t;
}

// The greedy description followed literally: a map of id -> remaining set
// in order of first appearance, scanned in full at every pick.
InferenceResult reference_parsimony(const std::vector<std::int64_t>& precursor, const std::vector<std::string>& ids,
                                    bool parsimony_groups) {
  std::vector<std::pair<std::string, std::set<std::int64_t>>> map;
  for (std::size_t i = 0; i < precursor.size(); ++i) {
    std::size_t start = 0;
    while (true) {
      const std::size_t semi = ids[i].find(';', start);
      const std::string id = ids[i].substr(start, semi == std::string::npos ? semi : semi - start);
      auto it = std::find_if(map.begin(), map.end(), [&](const auto& e) { return e.first == id; });
      if (it == map.end()) map.push_back({id, {precursor[i]}});
      else it->second.insert(precursor[i]);
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
  }
  std::map<std::int64_t, std::pair<std::string, std::string>> found;
  const std::size_t rounds = map.size();
  for (std::size_t round = 0; round < rounds; ++round) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < map.size(); ++k) {
      if (map[k].second.size() > map[best].second.size()) best = k;
    }
    auto [id, set] = map[best];
    map.erase(map.begin() + static_cast<std::ptrdiff_t>(best));
    if (set.empty()) break;
    std::string group = id;
    for (auto& [other, other_set] : map) {
      if (other_set.empty()) continue;
      for (auto p : set) other_set.erase(p);
      if (parsimony_groups && other_set.empty()) group += ";" + other;
    }
    for (auto p : set) found[p] = {id, group};
  }
  InferenceResult r;
  for (auto p : precursor) {
    r.masters.push_back(found.at(p).first);
    r.groups.push_back(found.at(p).second);
  }
  return r;
}

// Ids per precursor: 1 has A and C, 2 has A, 3 has C, 4 has C. C covers
// three precursors and is picked first, then A for precursor 2.
TEST(GroupProteins, WorkedExampleUnderBothParsimonyStrategies) {
  const Table rows = precursor_rows({1, 2, 3, 4}, {"A;C", "A", "C", "C"}, {0, 0, 0, 0}, /*runs=*/2);

  const Table parsimony = group_proteins(rows, "proteins", "decoy", /*group=*/false);
  const std::vector<std::string> masters = {"C", "A", "C", "C", "C", "A", "C", "C"};
  EXPECT_EQ(text_column(parsimony, "pg_master"), masters);
  EXPECT_EQ(text_column(parsimony, "pg"), masters);

  const Table heuristic = group_proteins(rows, "proteins", "decoy", /*group=*/true);
  EXPECT_EQ(text_column(heuristic, "pg_master"), masters);
  EXPECT_EQ(text_column(heuristic, "pg"),
            (std::vector<std::string>{"A;C", "A", "C", "C", "A;C", "A", "C", "C"}));
  // The input columns stay, in order, with the two new ones at the end.
  EXPECT_EQ(heuristic.column_names(),
            (std::vector<std::string>{"precursor_index", "run", "proteins", "decoy", "pg_master", "pg"}));
  EXPECT_TRUE(heuristic.column("precursor_index").equals(rows.column("precursor_index")));
}

TEST(InferProteins, GreedyCases) {
  struct Case {
    const char* what;
    std::vector<std::string> ids;
    bool parsimony_groups;
    std::vector<std::string> masters, groups;
  };
  const std::vector<Case> cases = {
      {"equal counts: the id seen first wins", {"B;A", "A;B"}, false, {"B", "B"}, {"B", "B"}},
      {"an id that loses all its precursors is never master",
       {"A;B", "A;B", "A"},
       false,
       {"A", "A", "A"},
       {"A", "A", "A"}},
      {"with parsimony groups an emptied id joins the pick",
       {"A;B", "A;B;C", "A", "C;D"},
       true,
       {"A", "A", "A", "C"},
       {"A;B", "A;B", "A;B", "C;D"}},
      {"missing ids are the one protein nan", {"nan", "nan", "X"}, false, {"nan", "nan", "X"}, {"nan", "nan", "X"}},
      {"an id listed twice counts once", {"A;A", "B", "B;C"}, false, {"A", "B", "B"}, {"A", "B", "B"}},
  };
  for (const auto& c : cases) {
    std::vector<std::int64_t> idx(c.ids.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<std::int64_t>(10 * i + 3);
    const InferenceResult r = infer_proteins(idx, c.ids, c.parsimony_groups);
    EXPECT_EQ(r.masters, c.masters) << c.what;
    EXPECT_EQ(r.groups, c.groups) << c.what;
  }
}

// The inverted index must give exactly what the literal greedy walk gives.
TEST(InferProteins, MatchesTheLiteralGreedyWalkOnRandomInputs) {
  foundation::Rng rng(7);
  for (int trial = 0; trial < 60; ++trial) {
    const std::size_t n = 1 + rng.below(40);
    const std::size_t n_ids = 1 + rng.below(12);
    std::vector<std::int64_t> idx(n);
    std::vector<std::string> ids(n);
    for (std::size_t i = 0; i < n; ++i) {
      idx[i] = static_cast<std::int64_t>(i * 7 + 1);
      const std::size_t k = 1 + rng.below(4);
      for (std::size_t j = 0; j < k; ++j) {
        if (j) ids[i] += ';';
        ids[i] += "P" + std::to_string(rng.below(n_ids));
      }
    }
    for (bool groups : {false, true}) {
      const InferenceResult got = infer_proteins(idx, ids, groups);
      const InferenceResult want = reference_parsimony(idx, ids, groups);
      ASSERT_EQ(got.masters, want.masters) << "trial " << trial;
      ASSERT_EQ(got.groups, want.groups) << "trial " << trial;
    }
  }
}

TEST(GroupProteins, TargetsAndDecoysAreInferredApart) {
  // Targets: B covers both; decoys: A covers both. Together, B would win
  // for everything (it comes first with 3 of 4).
  const Table rows = precursor_rows({1, 2, 3, 4, 5}, {"B;A", "B", "B;A", "A", "B"}, {0, 0, 1, 1, 2});
  const Table out = group_proteins(rows, "proteins", "decoy", /*group=*/false);
  EXPECT_EQ(text_column(out, "pg_master"), (std::vector<std::string>{"B", "B", "A", "A", "<missing>"}));
  EXPECT_EQ(text_column(out, "pg"), (std::vector<std::string>{"B", "B", "A", "A", "<missing>"}));

  // A single decoy value (here all 1): one inference over everything.
  const Table all_decoy = precursor_rows({1, 2}, {"A;B", "B"}, {1, 1});
  EXPECT_EQ(text_column(group_proteins(all_decoy, "proteins", "decoy", false), "pg_master"),
            (std::vector<std::string>{"B", "B"}));
}

// Ids held as a dictionary (as the search's tables read back) give the
// groups that plain texts give, held as a dictionary too, with the same
// missing values.
TEST(GroupProteins, DictionaryIdsGiveTheGroupsOfPlainTexts) {
  const std::vector<std::string> ids = {"B;A", "B", "B;A", "A", "B", "C;A"};
  Table plain = precursor_rows({1, 2, 3, 4, 5, 6}, ids, {0, 0, 1, 1, 2, 0}, /*runs=*/2);
  Table dictionary = plain;
  foundation::DictText d;
  d.dictionary = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"A", "B;A", "C;A", "B"});
  for (const auto& id : text_column(plain, "proteins"))
    d.codes.push_back(static_cast<std::uint32_t>(
        std::find(d.dictionary->begin(), d.dictionary->end(), id) - d.dictionary->begin()));
  dictionary.add_column("proteins", Column(ColumnData(std::move(d))));
  ASSERT_TRUE(dictionary.column("proteins").is_dictionary());

  for (bool group : {false, true}) {
    SCOPED_TRACE(group ? "heuristic" : "parsimony");
    const Table want = group_proteins(plain, "proteins", "decoy", group);
    const Table got = group_proteins(dictionary, "proteins", "decoy", group);
    for (const char* name : {"pg_master", "pg"}) {
      EXPECT_TRUE(got.column(name).is_dictionary()) << name;
      EXPECT_EQ(text_column(got, name), text_column(want, name)) << name;
    }
  }
  // Targets: B takes 1 and 2, then A takes 6 (C loses it); decoys: A takes
  // 3 and 4; decoy value 2 gets no group. The heuristic groups list every
  // master (of targets and decoys alike) among a precursor's own ids.
  EXPECT_EQ(text_column(group_proteins(dictionary, "proteins", "decoy", true), "pg"),
            (std::vector<std::string>{"A;B", "B", "A;B", "A", "<missing>", "A", "A;B", "B", "A;B", "A", "<missing>",
                                      "A"}));
}

TEST(GroupProteins, MissingIdsBecomeNanText) {
  Table rows = precursor_rows({1, 2, 3}, {"", "", "Q"}, {0, 0, 0});
  rows.add_column("proteins", Column(ColumnData(std::vector<std::string>{"", "", "Q"}), {0, 0, 1}));
  const Table out = group_proteins(rows, "proteins", "decoy", true);
  EXPECT_EQ(text_column(out, "proteins"), (std::vector<std::string>{"nan", "nan", "Q"}));
  EXPECT_EQ(text_column(out, "pg"), (std::vector<std::string>{"nan", "nan", "Q"}));
}

TEST(GroupProteins, RejectsBadColumns) {
  const Table rows = precursor_rows({1}, {"A"}, {0});
  try {
    group_proteins(rows, "peptides");
    FAIL() << "expected a ValueError";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Selected column must be 'genes' or 'proteins'");
  }
  // The search's precursor tables have no genes column.
  EXPECT_THROW(group_proteins(rows, "genes"), KeyError);
}

}  // namespace
}  // namespace karvost::aggregation
