/*
 * Turns raw engine outputs into bounded integers, doubles, normal values and index lists.
 * Shuffling and sampling rest on below, whose rejection loop may consume several outputs, so the
 * order of calls shapes all later draws. normal makes values in pairs and keeps the second, which
 * is why the saved state holds more than the engine.
 */
#include "foundation/random.h"

#include <cmath>
#include <numeric>
#include <sstream>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/logging.h"

namespace karvost::foundation {

std::uint64_t Rng::below(std::uint64_t n) {
  // For n = 10 the threshold is 2^64 mod 10 = 6: outputs 0 to 5 are redrawn, leaving a multiple of
  // 10 values.
  if (n == 0) throw ValueError("Cannot draw below 0");
  // Values under 2^64 mod n would make the low residues more likely.
  const std::uint64_t threshold = (0 - n) % n;
  for (;;) {
    const std::uint64_t x = engine_();
    if (x >= threshold) return x % n;
  }
}

std::int64_t Rng::uniform_int(std::int64_t low, std::int64_t high) {
  if (low > high) throw ValueError(fmt::format("Empty range [{}, {}]", low, high));
  const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
  // Over the full 64-bit range span + 1 would wrap to 0 and below would throw, so a raw output
  // serves directly.
  if (span == ~std::uint64_t{0}) return static_cast<std::int64_t>(engine_());
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + below(span + 1));
}

double Rng::uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }

double Rng::normal(double mean, double sd) {
  if (have_spare_) {
    have_spare_ = false;
    return mean + sd * spare_;
  }
  double u, v, s;
  do {
    u = 2.0 * uniform() - 1.0;
    v = 2.0 * uniform() - 1.0;
    // Rejects points outside the unit circle, and the origin, where log(s) / s is undefined.
    s = u * u + v * v;
  } while (s >= 1.0 || s == 0.0);
  const double f = std::sqrt(-2.0 * std::log(s) / s);
  spare_ = v * f;
  have_spare_ = true;
  return mean + sd * u * f;
}

std::vector<std::int64_t> Rng::permutation(std::size_t n) {
  std::vector<std::int64_t> p(n);
  std::iota(p.begin(), p.end(), std::int64_t{0});
  shuffle(p);
  return p;
}

std::vector<std::int64_t> Rng::sample(std::size_t n, std::size_t k) {
  if (k > n) throw ValueError(fmt::format("Cannot take {} distinct items of {}", k, n));
  std::vector<std::int64_t> p(n);
  std::iota(p.begin(), p.end(), std::int64_t{0});
  // The first k steps of a forward Fisher-Yates.
  for (std::size_t i = 0; i < k; ++i) {
    const auto j = i + static_cast<std::size_t>(below(n - i));
    std::swap(p[i], p[j]);
  }
  p.resize(k);
  return p;
}

std::string Rng::state() const {
  std::ostringstream s;
  // Hexadecimal text keeps every bit of the spare value.
  s << engine_ << ' ' << have_spare_ << ' ' << fmt::format("{:a}", spare_);
  return s.str();
}

void Rng::set_state(const std::string& state) {
  std::istringstream s(state);
  std::mt19937_64 e;
  bool have = false;
  std::string spare;
  // Parsing into locals leaves the generator unchanged when the text is malformed.
  if (!(s >> e >> have >> spare)) throw ValueError("Not a generator state");
  engine_ = e;
  have_spare_ = have;
  spare_ = std::strtod(spare.c_str(), nullptr);
}

Rng& global_rng() {
  static Rng rng;
  return rng;
}

void set_random_seed(std::int64_t seed) {
  log::debug("Setting random seed to {}", seed);
  global_rng().seed(static_cast<std::uint64_t>(seed));
}

}  // namespace karvost::foundation
