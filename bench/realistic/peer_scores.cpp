// karvost_bench_peer_scores: ranks the peer engine's peak groups and
// measures its identifications of a realistic planted run against the
// truth.
//
//   karvost_bench_peer_scores --peer out.tsv --truth truth.tsv [--false-share 0.004]
//       [--folds 3] [--iterations 5] [--scores scores.tsv]
//
// The peer's TSV has one row per peak group with its sub-scores (the
// main_var_ and var_ columns) but no q-values: its statistics stage is a
// separate package. The peak groups are ranked here the way such a stage
// ranks them, by a semi-supervised linear discriminant: starting from the
// preliminary score (main_var_xx_swath_prelim_score), each round takes the
// best peak group of every precursor, the targets at q <= 0.01 among them
// as positives and every decoy as negatives, and fits a linear
// discriminant (standardised sub-scores, pooled covariance with a small
// ridge) whose score is the next round's. It is cross-validated: the
// precursors are split into folds by a hash of their id, and each fold is
// scored by the discriminant fitted on the others. A precursor's score is
// that of its best peak group; the target-decoy q-value counts the decoys
// (one per target in the library) above each score.
//
// Prints the recall of the measured and of the background set, the
// reported targets and the exact false share (targets that were not
// planted over reported targets), at the peer's q 0.01 and at the deepest
// cut whose exact false share is at most --false-share (ours, for a
// comparison at the same false share); for the discriminant and, beside
// it, for the preliminary score alone. --scores writes every precursor's
// discriminant score and q-value.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <Eigen/Dense>
#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/random.h"
#include "planted_run/entrapment.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> f;
  std::string v;
  std::stringstream ss(line);
  while (std::getline(ss, v, '\t')) f.push_back(v);
  if (!line.empty() && line.back() == '\t') f.emplace_back();
  return f;
}

struct PeakGroups {
  std::vector<std::string> names;          // the sub-scores used
  std::vector<std::size_t> precursor;      // per peak group
  Eigen::MatrixXd scores;                  // peak groups x sub-scores
  std::vector<double> prelim;              // the preliminary score
  // Per precursor: its id (the library's modified sequence and charge) and
  // whether it is a decoy.
  std::vector<std::pair<std::string, int>> ids;
  std::vector<bool> decoy;
};

// "DECOY_<modified sequence>_<charge>_<candidate index>" as the exporter
// of the transition list names the groups; the peer's output appends
// "_run<k>".
std::pair<std::string, int> precursor_of_group(const std::string& group) {
  std::string g = group.rfind("DECOY_", 0) == 0 ? group.substr(6) : group;
  if (const auto run = g.rfind("_run"); run != std::string::npos &&
      g.find_first_not_of("0123456789", run + 4) == std::string::npos && run + 4 < g.size())
    g.resize(run);
  const auto last = g.rfind('_');
  const auto second = last == std::string::npos ? std::string::npos : g.rfind('_', last - 1);
  if (second == std::string::npos) throw karvost::ValueError(fmt::format("cannot read the group id '{}'", group));
  return {g.substr(0, second), std::stoi(g.substr(second + 1, last - second - 1))};
}

// FNV-1a of a text: the same on every platform.
std::uint64_t text_hash(const std::string& text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

bool parse_number(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return end && *end == '\0' && std::isfinite(out);
}

PeakGroups read_peer(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw karvost::OSError("cannot read " + path.string());
  std::string line;
  if (!std::getline(in, line)) throw karvost::ValueError(path.string() + " is empty");
  const auto header = split_tabs(line);
  auto col = [&](const std::string& name) {
    const auto it = std::find(header.begin(), header.end(), name);
    if (it == header.end()) throw karvost::ValueError(fmt::format("{} has no column {}", path.string(), name));
    return static_cast<std::size_t>(it - header.begin());
  };
  const std::size_t c_group = col("transition_group_id"), c_decoy = col("decoy"),
                    c_prelim = col("main_var_xx_swath_prelim_score");
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < header.size(); ++i)
    if ((header[i].rfind("var_", 0) == 0 || header[i].rfind("main_var_", 0) == 0) &&
        header[i].find("_im_") == std::string::npos)
      candidates.push_back(i);
  std::vector<std::vector<std::string>> rows;
  while (std::getline(in, line))
    if (!line.empty()) rows.push_back(split_tabs(line));
  // Sub-scores that every peak group has and that vary.
  std::vector<std::size_t> used;
  PeakGroups out;
  for (std::size_t c : candidates) {
    std::size_t missing = 0;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo, v = 0.0;
    for (const auto& r : rows) {
      if (c >= r.size() || !parse_number(r[c], v)) {
        ++missing;
        continue;
      }
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    if (missing == 0 && hi > lo) {
      used.push_back(c);
      out.names.push_back(header[c]);
    }
  }
  out.scores.resize(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(used.size()));
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const std::string& group = r.at(c_group);
    auto [it, added] = index.emplace(group, out.ids.size());
    if (added) {
      out.ids.push_back(precursor_of_group(group));
      out.decoy.push_back(r.at(c_decoy) == "1" || r.at(c_decoy) == "true");
    }
    out.precursor.push_back(it->second);
    double v = 0.0;
    out.prelim.push_back(parse_number(r.at(c_prelim), v) ? v : 0.0);
    for (std::size_t k = 0; k < used.size(); ++k) {
      parse_number(r[used[k]], v);
      out.scores(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k)) = v;
    }
  }
  return out;
}

// Per precursor the best score of its peak groups (among `rows`), -inf
// when it has none there.
std::vector<double> best_per_precursor(const PeakGroups& g, const std::vector<double>& score,
                                       const std::vector<std::size_t>& rows, std::vector<std::int64_t>* best_row = nullptr) {
  std::vector<double> best(g.ids.size(), -std::numeric_limits<double>::infinity());
  if (best_row) best_row->assign(g.ids.size(), -1);
  for (std::size_t i : rows) {
    const std::size_t p = g.precursor[i];
    if (score[i] > best[p]) {
      best[p] = score[i];
      if (best_row) (*best_row)[p] = static_cast<std::int64_t>(i);
    }
  }
  return best;
}

// Target-decoy q-values of the precursors that have a score: decoys over
// targets at or above each score, made monotone.
std::vector<double> q_values(const std::vector<double>& best, const std::vector<bool>& decoy) {
  std::vector<std::size_t> order;
  for (std::size_t p = 0; p < best.size(); ++p)
    if (std::isfinite(best[p])) order.push_back(p);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return best[a] > best[b]; });
  std::vector<double> q(best.size(), 1.0), fdr(order.size());
  std::size_t t = 0, d = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    (decoy[order[k]] ? d : t) += 1;
    fdr[k] = t ? static_cast<double>(d) / static_cast<double>(t) : 1.0;
  }
  double running = 1.0;
  for (std::size_t k = order.size(); k-- > 0;) {
    running = std::min(running, fdr[k]);
    q[order[k]] = running;
  }
  return q;
}

// The linear discriminant of positives and negatives (rows of X): w with
// the pooled covariance plus a small ridge, on standardised columns.
Eigen::VectorXd fit_discriminant(const Eigen::MatrixXd& x, const std::vector<std::size_t>& pos,
                                 const std::vector<std::size_t>& neg) {
  const Eigen::Index k = x.cols();
  auto mean_of = [&](const std::vector<std::size_t>& rows) {
    Eigen::VectorXd m = Eigen::VectorXd::Zero(k);
    for (std::size_t r : rows) m += x.row(static_cast<Eigen::Index>(r)).transpose();
    return Eigen::VectorXd(m / static_cast<double>(std::max<std::size_t>(1, rows.size())));
  };
  const Eigen::VectorXd mp = mean_of(pos), mn = mean_of(neg);
  Eigen::MatrixXd s = Eigen::MatrixXd::Zero(k, k);
  for (std::size_t r : pos) {
    const Eigen::VectorXd d = x.row(static_cast<Eigen::Index>(r)).transpose() - mp;
    s += d * d.transpose();
  }
  for (std::size_t r : neg) {
    const Eigen::VectorXd d = x.row(static_cast<Eigen::Index>(r)).transpose() - mn;
    s += d * d.transpose();
  }
  s /= static_cast<double>(std::max<std::size_t>(1, pos.size() + neg.size() - 2));
  s += 1e-3 * Eigen::MatrixXd::Identity(k, k);
  return s.ldlt().solve(mp - mn);
}

std::string residues_key(const std::string& modified_sequence, int charge) {
  return fmt::format("{}/{}", karvost::testing::stripped_sequence(modified_sequence), charge);
}

struct Truth {
  std::map<std::pair<std::string, int>, std::string> planted;  // measured / background
  std::set<std::string> planted_residues;  // residues and charge of the planted
  std::size_t n_measured = 0, n_background = 0;
};

Truth read_truth(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw karvost::OSError("cannot read " + path.string());
  std::string line;
  std::getline(in, line);
  const auto header = split_tabs(line);
  auto col = [&](const char* name) {
    const auto it = std::find(header.begin(), header.end(), name);
    if (it == header.end()) throw karvost::ValueError(fmt::format("{} has no column {}", path.string(), name));
    return static_cast<std::size_t>(it - header.begin());
  };
  const std::size_t c_seq = col("modified_sequence"), c_charge = col("precursor_charge"), c_planted = col("planted");
  Truth t;
  while (std::getline(in, line)) {
    const auto f = split_tabs(line);
    if (f.size() <= c_planted) continue;
    if (f[c_planted] != "measured" && f[c_planted] != "background") continue;
    t.planted[{f[c_seq], std::stoi(f[c_charge])}] = f[c_planted];
    t.planted_residues.insert(residues_key(f[c_seq], std::stoi(f[c_charge])));
    (f[c_planted] == "measured" ? t.n_measured : t.n_background) += 1;
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Ranks the peer engine's peak groups by a cross-validated semi-supervised linear discriminant and "
               "measures its identifications against the truth of a realistic planted run.",
               "karvost_bench_peer_scores"};
  fs::path peer, truth_path, scores_out;
  double false_share = 0.01;
  int folds = 3, iterations = 5;
  app.add_option("--peer", peer, "The peer's TSV of peak groups")->required();
  app.add_option("--truth", truth_path, "truth.tsv of the run")->required();
  app.add_option("--false-share", false_share, "Exact false share at which to compare (ours)");
  app.add_option("--folds", folds, "Cross-validation folds")->check(CLI::Range(2, 10));
  app.add_option("--iterations", iterations, "Rounds of the semi-supervised fit")->check(CLI::Range(1, 20));
  app.add_option("--scores", scores_out, "Write every precursor's score and q-value here");
  CLI11_PARSE(app, argc, argv);
  try {
    const PeakGroups g = read_peer(peer);
    const Truth truth = read_truth(truth_path);
    const std::size_t n = g.precursor.size();
    if (n == 0) throw karvost::ValueError(peer.string() + " has no peak groups");

    // Standardised sub-scores.
    Eigen::MatrixXd x = g.scores;
    for (Eigen::Index c = 0; c < x.cols(); ++c) {
      const double mean = x.col(c).mean();
      const double sd = std::sqrt((x.col(c).array() - mean).square().mean());
      x.col(c) = (x.col(c).array() - mean) / (sd > 0 ? sd : 1.0);
    }
    // The preliminary score, oriented so that targets lie above decoys.
    std::vector<double> prelim = g.prelim;
    {
      double t = 0, d = 0;
      std::size_t nt = 0, nd = 0;
      for (std::size_t i = 0; i < n; ++i) (g.decoy[g.precursor[i]] ? (d += prelim[i], ++nd) : (t += prelim[i], ++nt));
      if (nt && nd && t / static_cast<double>(nt) < d / static_cast<double>(nd))
        for (double& v : prelim) v = -v;
    }
    // Folds by precursor (a hash of its id), each scored by a discriminant
    // fitted on the others.
    std::vector<int> fold_of(g.ids.size());
    for (std::size_t p = 0; p < g.ids.size(); ++p)
      fold_of[p] = static_cast<int>(karvost::foundation::splitmix64(text_hash(g.ids[p].first) ^
                                                                     static_cast<std::uint64_t>(g.ids[p].second) ^
                                                                     (g.decoy[p] ? 0x9e37ULL : 0ULL)) %
                                    static_cast<std::uint64_t>(folds));
    std::vector<double> final_score(n, 0.0);
    std::size_t last_positives = 0;
    for (int k = 0; k < folds; ++k) {
      std::vector<std::size_t> train, test;
      for (std::size_t i = 0; i < n; ++i) (fold_of[g.precursor[i]] == k ? test : train).push_back(i);
      std::vector<double> score = prelim;
      Eigen::VectorXd w = Eigen::VectorXd::Zero(x.cols());
      for (int it = 0; it < iterations; ++it) {
        std::vector<std::int64_t> best_row;
        const auto best = best_per_precursor(g, score, train, &best_row);
        const auto q = q_values(best, g.decoy);
        std::vector<std::size_t> pos, neg;
        for (std::size_t p = 0; p < best.size(); ++p) {
          if (best_row[p] < 0) continue;
          if (g.decoy[p]) neg.push_back(static_cast<std::size_t>(best_row[p]));
          else if (q[p] <= 0.01) pos.push_back(static_cast<std::size_t>(best_row[p]));
        }
        if (pos.size() < 5 || neg.size() < 5) break;
        last_positives = pos.size();
        w = fit_discriminant(x, pos, neg);
        for (std::size_t i : train) score[i] = x.row(static_cast<Eigen::Index>(i)).dot(w);
      }
      if (w.isZero()) {
        for (std::size_t i : test) final_score[i] = prelim[i];
      } else {
        for (std::size_t i : test) final_score[i] = x.row(static_cast<Eigen::Index>(i)).dot(w);
      }
    }
    std::vector<std::size_t> all(n);
    std::iota(all.begin(), all.end(), 0);
    auto kind = [&](std::size_t p) {
      const auto it = truth.planted.find(g.ids[p]);
      return it == truth.planted.end() ? std::string("no") : it->second;
    };
    // The figures of one ranking of the peak groups: at its target-decoy q
    // 0.01 and at the deepest cut whose exact false share is at most ours.
    auto evaluate = [&](const std::string& name, const std::vector<double>& score, std::vector<double>* best_out,
                        std::vector<double>* q_out) {
      const auto best = best_per_precursor(g, score, all);
      const auto q = q_values(best, g.decoy);
      std::vector<std::size_t> targets;
      for (std::size_t p = 0; p < g.ids.size(); ++p)
        if (!g.decoy[p] && std::isfinite(best[p])) targets.push_back(p);
      std::stable_sort(targets.begin(), targets.end(), [&](std::size_t a, std::size_t b) { return best[a] > best[b]; });
      struct Cut {
        std::size_t reported = 0, measured = 0, background = 0, false_targets = 0, false_variants = 0;
      };
      auto cut_at = [&](std::size_t depth) {
        Cut c;
        for (std::size_t k = 0; k < depth; ++k) {
          const std::string what = kind(targets[k]);
          ++c.reported;
          c.measured += what == "measured";
          c.background += what == "background";
          c.false_targets += what == "no";
          if (what == "no" && truth.planted_residues.count(residues_key(g.ids[targets[k]].first, g.ids[targets[k]].second)))
            ++c.false_variants;
        }
        return c;
      };
      std::size_t at_q = 0;
      for (std::size_t p : targets) at_q += q[p] <= 0.01 ? 1 : 0;
      std::size_t at_share = 0, false_so_far = 0;
      for (std::size_t k = 0; k < targets.size(); ++k) {
        false_so_far += kind(targets[k]) == "no";
        if (static_cast<double>(false_so_far) <= false_share * static_cast<double>(k + 1) + 1e-12) at_share = k + 1;
      }
      auto print = [&](const std::string& label, const Cut& c) {
        auto pct = [](std::size_t a, std::size_t b) {
          return b ? 100.0 * static_cast<double>(a) / static_cast<double>(b) : 0.0;
        };
        fmt::print("peer ({}) at {}: {} target precursors; measured {} / {} ({:.1f}%), background {} / {} ({:.1f}%); "
                   "not planted {} / {} = {:.2f}% ({} with the residues and charge of a planted one)\n",
                   name, label, c.reported, c.measured, truth.n_measured, pct(c.measured, truth.n_measured),
                   c.background, truth.n_background, pct(c.background, truth.n_background), c.false_targets,
                   c.reported, pct(c.false_targets, c.reported), c.false_variants);
      };
      print("its target-decoy q 0.01", cut_at(at_q));
      print(fmt::format("the exact false share {:.2f}%", 100.0 * false_share), cut_at(at_share));
      if (best_out) *best_out = best;
      if (q_out) *q_out = q;
    };
    fmt::print("peer scored by a {}-fold cross-validated semi-supervised linear discriminant over {} sub-scores ({} "
               "peak groups of {} precursors; {} positives in the last fit)\n",
               folds, g.names.size(), n, g.ids.size(), last_positives);
    std::vector<double> best, q;
    evaluate("discriminant", final_score, &best, &q);
    evaluate("preliminary score", prelim, nullptr, nullptr);
    if (!scores_out.empty()) {
      std::ofstream out(scores_out, std::ios::binary);
      out << "modified_sequence\tprecursor_charge\tdecoy\tscore\tq_value\tplanted\n";
      for (std::size_t p = 0; p < g.ids.size(); ++p)
        if (std::isfinite(best[p]))
          out << fmt::format("{}\t{}\t{}\t{:.6f}\t{:.6f}\t{}\n", g.ids[p].first, g.ids[p].second, g.decoy[p] ? 1 : 0,
                             best[p], q[p], g.decoy[p] ? "" : kind(p));
    }
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "karvost_bench_peer_scores: {}\n", e.what());
    return 1;
  }
}
