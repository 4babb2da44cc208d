// karvost_entrapment_check: measures an analysis of a planted run against
// its truth.
//
//   karvost_entrapment_check example/output example/truth.tsv
//
// Reads <output>/precursors.csv, the truth.tsv and the truth_proteins.tsv
// beside it (as karvost_make_example writes them) and prints, at precursor
// and protein-group level, the reported original and entrapment targets
// and the entrapment estimates of the false-discovery proportion (the
// lower bound N_E / (N_T + N_E) and the combined (1 + 1/r) N_E / (N_T +
// N_E)), and the recall of the planted precursors. --tsv prints one header
// line and one line of figures instead. With --max-combined (per cent) the
// exit status is 2 when either combined estimate lies above it.
#include <exception>
#include <filesystem>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "planted_run/entrapment.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  CLI::App app{"Measures an analysis of a planted run: entrapment estimates of the false-discovery proportion "
               "and the recall of the planted precursors.",
               "karvost_entrapment_check"};
  fs::path output, truth;
  bool tsv = false;
  double max_combined = -1.0;
  app.add_option("output", output, "The analysis's output folder (holding precursors.csv)")->required();
  app.add_option("truth", truth, "truth.tsv of the planted run (truth_proteins.tsv lies beside it)")->required();
  app.add_flag("--tsv", tsv, "One header line and one line of figures");
  app.add_option("--max-combined", max_combined, "Exit with status 2 when a combined estimate exceeds this (%)");
  CLI11_PARSE(app, argc, argv);

  try {
    const auto t = karvost::testing::read_entrapment_truth(truth, truth.parent_path() / "truth_proteins.tsv");
    const auto c = karvost::testing::check_entrapment(output / "precursors.csv", t);
    if (tsv) {
      fmt::print("precursors\tplanted_found\trecall\tprecursor_fdp_lower\tprecursor_fdp_combined\tprotein_groups\t"
                 "protein_fdp_lower\tprotein_fdp_combined\n");
      fmt::print("{}\t{}\t{:.4f}\t{:.4f}\t{:.4f}\t{}\t{:.4f}\t{:.4f}\n", c.n_reported, c.n_planted_found, c.recall(),
                 c.precursors.lower_bound(), c.precursors.combined(),
                 c.protein_groups.n_original + c.protein_groups.n_entrapment, c.protein_groups.lower_bound(),
                 c.protein_groups.combined());
    } else {
      fmt::print("{}", karvost::testing::format_entrapment_check(c));
    }
    if (max_combined >= 0.0 &&
        (100.0 * c.precursors.combined() > max_combined || 100.0 * c.protein_groups.combined() > max_combined))
      return 2;
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "karvost_entrapment_check: {}\n", e.what());
    return 1;
  }
}
