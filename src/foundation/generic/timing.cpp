/*
 * Measures wall-clock time, draws a console progress line, and saves and restores floating-point
 * and random-generator state. The scope classes do their set-up in the constructor and undo or
 * finish it in the destructor, so leaving a block by return or exception is enough. The timing and
 * random seed destructors swallow exceptions, since one escaping during unwinding would end the
 * program.
 */
#include "foundation/generic/timing.h"

#include <cmath>

#include <fmt/format.h>

namespace karvost::foundation::generic {

double Timer::now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Timer::Timer() : start_(now()) {}

double Timer::time_elapsed() const { return now() - start_; }

std::string format_elapsed(double seconds) {
  const auto whole = static_cast<long long>(std::floor(std::max(0.0, seconds)));
  if (whole >= 60) return fmt::format("{}m {}s", whole / 60, whole % 60);
  return fmt::format("{}s", whole);
}

namespace {
log::Level timing_level(const std::string& level) {
  if (level == "debug") return log::Level::DEBUG;
  if (level == "info") return log::Level::INFO;
  if (level == "warning") return log::Level::WARNING;
  if (level == "error") return log::Level::ERROR;
  throw ValueError(fmt::format("Unknown log level for timing: {}", level));
}
}  // namespace

// An unknown level throws before anything is logged. The timer member is already running when the
// start line is written.
TimingScope::TimingScope(std::string description, const std::string& level)
    : description_(std::move(description)), level_(timing_level(level)) {
  log::log(level_, "{}: started", description_);
}

TimingScope::~TimingScope() {
  try {
    log::log(level_, "{}: complete in {}", description_, format_elapsed(timer_.time_elapsed()));
  } catch (...) {
  }
}

ProgressBar::ProgressBar(std::optional<std::size_t> total, std::FILE* out) : total_(total), out_(out) { draw(); }

ProgressBar::~ProgressBar() {
  if (out_) {
    std::fputc('\n', out_);
    std::fflush(out_);
  }
}

void ProgressBar::advance(std::size_t n) {
  count_ += n;
  draw();
}

void ProgressBar::draw() {
  if (!out_) return;
  if (total_ && *total_ > 0) {
    constexpr std::size_t width = 30;
    // Integer share of the width: 50 of 100 gives 15 marks. The cap keeps width - filled from
    // wrapping below zero when the count passes the total.
    const std::size_t filled = std::min(width, count_ * width / *total_);
    fmt::print(out_, "\r[{}{}] {}/{}", std::string(filled, '#'), std::string(width - filled, ' '), count_, *total_);
  } else {
    fmt::print(out_, "\r{}", count_);
  }
  std::fflush(out_);
}

FloatErrorScope::FloatErrorScope() {
  // Saved before clearing, so the caller's own flags come back at the end.
  std::fegetenv(&saved_);
  std::feclearexcept(FE_ALL_EXCEPT);
}

FloatErrorScope::~FloatErrorScope() { std::fesetenv(&saved_); }

bool FloatErrorScope::raised(int flags) const { return std::fetestexcept(flags) != 0; }

// The state is saved in the initializer, before the body reseeds the generator.
RandomSeedScope::RandomSeedScope(std::int64_t seed) : saved_(global_rng().state()) {
  global_rng().seed(static_cast<std::uint64_t>(seed));
}

RandomSeedScope::~RandomSeedScope() {
  try {
    global_rng().set_state(saved_);
  } catch (...) {
  }
}

}  // namespace karvost::foundation::generic
