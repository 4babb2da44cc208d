// karvost_bench_export_transitions: writes a library file's targets as a
// tab-separated transition list for the peer engine of the side-by-side
// benchmark, and a list of retention-time anchors taken from the planted
// truth of the run.
//
//   karvost_bench_export_transitions --library lib.ddb --truth truth.tsv
//       --output transitions.tsv --anchors anchors.tsv [--top 6]
//       [--n-anchors 25]
//
// transitions.tsv: per precursor (the library's targets and its own decoys,
// Decoy 1) its `top` strongest fragments
// without neutral loss (columns PrecursorMz, ProductMz, LibraryIntensity,
// NormalizedRetentionTime, PeptideSequence, ModifiedPeptideSequence,
// PrecursorCharge, ProductCharge, FragmentType, FragmentSeriesNumber,
// ProteinId, TransitionGroupId, TransitionId, Decoy), library iRT as the
// normalised retention time. anchors.tsv: the same columns for n_anchors
// planted precursors of high intensity spread over the gradient, which the
// peer uses to map iRT onto the run's time. The truth is that of
// karvost_bench_run_shape (rows found by candidate_index) or of
// karvost_make_measured_run (by modified sequence and charge).
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/fragment_id.h"
#include "foundation/init.h"
#include "foundation/logging.h"
#include "planted_run/planted_run.h"

namespace fs = std::filesystem;
namespace lg = karvost::log;
using karvost::testing::LibraryPrecursor;

namespace {

constexpr const char* kHeader =
    "PrecursorMz\tProductMz\tLibraryIntensity\tNormalizedRetentionTime\tPeptideSequence\t"
    "ModifiedPeptideSequence\tPrecursorCharge\tProductCharge\tFragmentType\tFragmentSeriesNumber\t"
    "ProteinId\tTransitionGroupId\tTransitionId\tDecoy\n";

// The plain sequence: the letters outside the modification brackets.
std::string plain_sequence(const std::string& modified) {
  std::string out;
  int depth = 0;
  for (char c : modified) {
    if (c == '(' || c == '[') ++depth;
    else if (c == ')' || c == ']') --depth;
    else if (depth == 0 && c >= 'A' && c <= 'Z') out += c;
  }
  return out;
}

// Writes one precursor's strongest `top` fragments without neutral loss;
// returns the number written.
std::size_t write_precursor(std::ostream& out, const LibraryPrecursor& p, std::size_t top, std::size_t& transition_id) {
  const char* decoy = p.decoy ? "1" : "0";
  std::vector<std::size_t> order;
  for (std::size_t k = 0; k < p.fragment_ids.size(); ++k) {
    const auto f = karvost::foundation::parse_fragment_id(p.fragment_ids[k]);
    if (f.loss == 0 && (f.type == 0 || f.type == 1) && p.fragment_intensities[k] > 0) order.push_back(k);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return p.fragment_intensities[a] > p.fragment_intensities[b]; });
  if (order.size() > top) order.resize(top);
  if (order.size() < 3) return 0;
  const std::string plain = plain_sequence(p.modified_sequence);
  const std::string group = fmt::format("{}{}_{}_{}", p.decoy ? "DECOY_" : "", p.modified_sequence, p.charge,
                                        p.candidate_index);
  for (std::size_t k : order) {
    const auto f = karvost::foundation::parse_fragment_id(p.fragment_ids[k]);
    out << fmt::format("{:.6f}\t{:.6f}\t{:.4f}\t{:.4f}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", p.precursor_mz,
                       p.fragment_mzs[k], p.fragment_intensities[k] * 10000.0, p.irt, plain, p.modified_sequence,
                       p.charge, f.charge, f.type == 0 ? "b" : "y", f.number,
                       (p.decoy ? "DECOY_PROT_" : "PROT_") + plain, group, transition_id++, decoy);
  }
  return order.size();
}

struct TruthRow {
  bool planted = false;
  float apex_rt = 0;
  float height = 0;
};

// The truth of a planted run, found by candidate_index when the truth has
// that column (karvost_bench_run_shape's) and by modified sequence and
// charge otherwise (karvost_make_measured_run's, whose planted column says
// measured / background / no).
class Truth {
 public:
  explicit Truth(const fs::path& path) {
    std::ifstream in(path);
    if (!in) throw karvost::FileNotFoundError("cannot read " + path.string());
    std::string line;
    std::getline(in, line);
    std::vector<std::string> names;
    {
      std::stringstream header(line);
      std::string name;
      while (std::getline(header, name, '\t')) names.push_back(name);
    }
    auto find = [&](const char* name) -> std::optional<std::size_t> {
      const auto it = std::find(names.begin(), names.end(), name);
      if (it == names.end()) return std::nullopt;
      return static_cast<std::size_t>(it - names.begin());
    };
    auto col = [&](const char* name) {
      if (auto c = find(name)) return *c;
      throw karvost::ValueError(fmt::format("{} has no column {}", path.string(), name));
    };
    const auto c_index = find("candidate_index");
    const std::size_t c_planted = col("planted"), c_apex = col("apex_rt"), c_height = col("height");
    std::optional<std::size_t> c_seq, c_charge;
    if (!c_index) {
      c_seq = col("modified_sequence");
      c_charge = col("precursor_charge");
    }
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::stringstream row(line);
      std::string v;
      while (std::getline(row, v, '\t')) f.push_back(v);
      if (!line.empty() && line.back() == '\t') f.emplace_back();
      if (f.size() < names.size()) continue;
      TruthRow t;
      const std::string& planted = f[c_planted];
      t.planted = planted == "true" || planted == "1" || planted == "measured" || planted == "background";
      if (t.planted) {
        t.apex_rt = std::stof(f[c_apex]);
        t.height = std::stof(f[c_height]);
      }
      if (c_index)
        by_index_[std::stoll(f[*c_index])] = t;
      else
        by_precursor_[{f[*c_seq], std::stoi(f[*c_charge])}] = t;
    }
  }

  const TruthRow* find(const LibraryPrecursor& p) const {
    if (!by_index_.empty()) {
      const auto it = by_index_.find(p.candidate_index);
      return it == by_index_.end() ? nullptr : &it->second;
    }
    const auto it = by_precursor_.find({p.modified_sequence, p.charge});
    return it == by_precursor_.end() ? nullptr : &it->second;
  }

  template <typename F>
  void for_each(F&& f) const {
    for (const auto& [k, t] : by_index_) f(t);
    for (const auto& [k, t] : by_precursor_) f(t);
  }

 private:
  std::map<std::int64_t, TruthRow> by_index_;
  std::map<std::pair<std::string, int>, TruthRow> by_precursor_;
};

}  // namespace

int main(int argc, char** argv) {
  karvost::foundation::initialize();
  (void)lg::reset_default_console(lg::Level::INFO);
  CLI::App app{"Writes a library's targets as a transition list, and retention-time anchors from a planted run.",
               "karvost_bench_export_transitions"};
  fs::path library, truth, output, anchors;
  std::size_t top = 6, n_anchors = 25;
  app.add_option("--library", library, "Library file (.ddb)")->required();
  app.add_option("--truth", truth, "truth.tsv of the planted run")->required();
  app.add_option("--output", output, "Transition list to write")->required();
  app.add_option("--anchors", anchors, "Retention-time anchors to write")->required();
  app.add_option("--top", top, "Fragments per precursor");
  app.add_option("--n-anchors", n_anchors, "Anchor precursors");
  CLI11_PARSE(app, argc, argv);
  try {
    const auto rows = karvost::testing::read_library_precursors(library);
    const Truth planted(truth);
    std::ofstream out(output, std::ios::binary);
    out << kHeader;
    std::size_t transition_id = 0, n_precursors = 0, n_transitions = 0;
    for (const auto& p : rows) {
      const std::size_t n = write_precursor(out, p, top, transition_id);
      n_transitions += n;
      n_precursors += n > 0 ? 1 : 0;
    }
    if (!out.flush()) throw karvost::OSError("cannot write " + output.string());

    // Anchors: of the planted precursors, the most intense one in each of
    // n_anchors equal slices of the gradient.
    float lo = 1e30f, hi = -1e30f;
    planted.for_each([&](const TruthRow& t) {
      if (t.planted) {
        lo = std::min(lo, t.apex_rt);
        hi = std::max(hi, t.apex_rt);
      }
    });
    std::vector<const LibraryPrecursor*> best(n_anchors, nullptr);
    std::vector<float> best_height(n_anchors, 0.0f);
    for (const auto& p : rows) {
      const TruthRow* t = p.decoy ? nullptr : planted.find(p);
      if (!t || !t->planted || !(hi > lo)) continue;
      const auto slice = std::min<std::size_t>(
          n_anchors - 1, static_cast<std::size_t>((t->apex_rt - lo) / (hi - lo) * static_cast<float>(n_anchors)));
      if (t->height > best_height[slice]) {
        best_height[slice] = t->height;
        best[slice] = &p;
      }
    }
    std::ofstream anchor_out(anchors, std::ios::binary);
    anchor_out << kHeader;
    std::size_t anchor_id = 0, n_written = 0;
    for (const auto* p : best)
      if (p && write_precursor(anchor_out, *p, top, anchor_id) > 0) ++n_written;
    if (!anchor_out.flush()) throw karvost::OSError("cannot write " + anchors.string());
    lg::info("Wrote {} transitions of {} precursors (targets and decoys) to {} and {} anchors to {}", n_transitions, n_precursors,
             output.string(), n_written, anchors.string());
    lg::flush();
    return 0;
  } catch (const std::exception& e) {
    lg::error("Export failed: {}", std::string(e.what()));
    lg::flush();
    return 1;
  }
}
