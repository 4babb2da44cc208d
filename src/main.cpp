// Entry point of karvost: prepares the process, lets a re-executed worker
// process (pool worker, queue manager, the window's analysis process or
// detail reader) go to its role, then dispatches on the first argument.
#include <cstdio>
#include <exception>

#include "cli/entry.h"
#include "foundation/init.h"
#include "gui/detail_probe.h"
#include "gui/gui_launcher.h"
#include "gui/run_control.h"
#include "halvane/vendor_bridges.h"
#include "workflow/process.h"

int main(int argc, char** argv) {
  karvost::cli::ensure_standard_streams();
  karvost::foundation::keep_large_allocations_on_the_heap();
  // A start-up failure (for instance a package data folder that cannot be
  // found) ends the process with its message rather than an abort.
  try {
    karvost::cli::prepare_process();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "karvost: %s\n", e.what());
    return 1;
  }
  // Vendor runs (Thermo, SCIEX) are read through the bridges in every
  // process, workers included; their runtime starts on first use.
  karvost::halvane::install_vendor_bridges();
  // A process started as the queue manager or a pool worker runs its role
  // and never reaches the dispatcher.
  int role_exit = 0;
  if (karvost::workflow::run_worker_role_if_requested(argc, argv, role_exit)) return role_exit;
  // The desktop window's analysis process, and its readers of run details
  // and library statistics, are this executable too.
  if (karvost::gui::run_analysis_process_if_requested(argc, argv, role_exit)) return role_exit;
  if (karvost::gui::run_detail_probe_if_requested(argc, argv, role_exit)) return role_exit;
  karvost::cli::set_gui_launcher([](bool dev) { return karvost::gui::run_gui(dev); });
  try {
    return karvost::cli::dispatch(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "karvost: %s\n", e.what());
    return 1;
  }
}
