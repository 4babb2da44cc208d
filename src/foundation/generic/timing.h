#pragma once
// Timing, progress display and run-time scopes.
#include <cfenv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/random.h"

namespace karvost::foundation::generic {

// Seconds of the wall clock since a start time (now unless given).
class Timer {
 public:
  Timer();
  explicit Timer(double start_seconds) : start_(start_seconds) {}
  double start() const noexcept { return start_; }
  double time_elapsed() const;
  static double now();

 private:
  double start_;
};

// "2m 5s" from a minute on, else "42s" (whole seconds).
std::string format_elapsed(double seconds);

// Logs "{description}: started" at the level ("debug", "info", "warning" or
// "error"; ValueError otherwise), and at the end of the scope, also through
// an exception, "{description}: complete in {elapsed}".
class TimingScope {
 public:
  TimingScope(std::string description, const std::string& level = "info");
  ~TimingScope();
  TimingScope(const TimingScope&) = delete;
  TimingScope& operator=(const TimingScope&) = delete;

 private:
  std::string description_;
  log::Level level_;
  Timer timer_;
};
[[nodiscard]] inline TimingScope timing(std::string description, const std::string& level = "info") {
  return TimingScope(std::move(description), level);
}

// A one-line console progress bar: "[#####     ] 50/100" (or a plain count
// without a total), redrawn on each advance, ended with a newline.
class ProgressBar {
 public:
  explicit ProgressBar(std::optional<std::size_t> total = std::nullopt, std::FILE* out = stderr);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  void advance(std::size_t n = 1);
  std::size_t count() const noexcept { return count_; }

 private:
  void draw();
  std::optional<std::size_t> total_;
  std::FILE* out_;
  std::size_t count_ = 0;
};
// Calls fn on every item with a progress bar (total: the range's size unless given).
template <typename Range, typename Fn>
void progress_bar(const Range& items, Fn&& fn, std::optional<std::size_t> total = std::nullopt,
                  std::FILE* out = stderr) {
  ProgressBar bar(total ? total : std::optional<std::size_t>(std::size(items)), out);
  for (const auto& x : items) {
    fn(x);
    bar.advance();
  }
}

// Floating-point error state for a scope: clears the exception flags on
// entry, tells which were raised inside, restores the former environment
// (rounding mode and flags) at the end.
class FloatErrorScope {
 public:
  FloatErrorScope();
  ~FloatErrorScope();
  FloatErrorScope(const FloatErrorScope&) = delete;
  FloatErrorScope& operator=(const FloatErrorScope&) = delete;
  // True when any of the flags (FE_DIVBYZERO, FE_INVALID, FE_OVERFLOW, ...)
  // was raised since the scope began.
  bool raised(int flags) const;

 private:
  std::fenv_t saved_;
};
[[nodiscard]] inline FloatErrorScope np_seterr() { return FloatErrorScope(); }

// Seeds the general-purpose generator for a scope and puts its former
// state back at the end, so code after the scope draws as if the scope had
// not run. Unlike foundation::set_random_seed, which seeds for good.
class RandomSeedScope {
 public:
  explicit RandomSeedScope(std::int64_t seed);
  ~RandomSeedScope();
  RandomSeedScope(const RandomSeedScope&) = delete;
  RandomSeedScope& operator=(const RandomSeedScope&) = delete;

 private:
  std::string saved_;
};
[[nodiscard]] inline RandomSeedScope set_random_seed(std::int64_t seed) { return RandomSeedScope(seed); }

}  // namespace karvost::foundation::generic
