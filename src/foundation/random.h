#pragma once
// Seeded randomness that gives the same draws on every platform.
//
// The engine is std::mt19937_64, whose output sequence the C++ standard
// fixes. The standard library's distributions and std::shuffle are not
// fixed (each library draws differently), so bounded draws, floats and the
// Fisher-Yates shuffle are our own: a seed gives the same batch split and
// the same sampled rows everywhere.
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace karvost::foundation {

// One step of the SplitMix64 generator: a well-mixed 64-bit value of x.
inline std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

class Rng {
 public:
  using result_type = std::uint64_t;
  static constexpr std::uint64_t default_seed = 5489u;

  explicit Rng(std::uint64_t seed = default_seed) : engine_(seed) {}
  void seed(std::uint64_t seed) { engine_.seed(seed); }

  // The next raw 64-bit output of the engine.
  std::uint64_t next() { return engine_(); }
  std::uint64_t operator()() { return engine_(); }
  static constexpr std::uint64_t min() { return 0; }
  static constexpr std::uint64_t max() { return ~std::uint64_t{0}; }

  // Uniform in [0, n), without bias (rejection of the short last block).
  // ValueError for n == 0.
  std::uint64_t below(std::uint64_t n);
  // Uniform integer in [low, high], both included; ValueError if low > high.
  std::int64_t uniform_int(std::int64_t low, std::int64_t high);
  // Uniform double in [0, 1) from the top 53 bits of one draw.
  double uniform();
  // Uniform double in [low, high).
  double uniform(double low, double high) { return low + (high - low) * uniform(); }
  // Normal draw (Marsaglia's polar method).
  double normal(double mean = 0.0, double sd = 1.0);

  // Fisher-Yates: for i from n-1 down to 1, swap item i with item below(i+1).
  template <typename T>
  void shuffle(std::span<T> items) {
    for (std::size_t i = items.size(); i > 1; --i) {
      const auto j = static_cast<std::size_t>(below(i));
      using std::swap;
      swap(items[i - 1], items[j]);
    }
  }
  template <typename T>
  void shuffle(std::vector<T>& items) {
    shuffle(std::span<T>(items));
  }
  // A random permutation of 0 .. n-1 (shuffle of the identity).
  std::vector<std::int64_t> permutation(std::size_t n);
  // k distinct positions of 0 .. n-1 in random order (the first k of a
  // permutation); ValueError if k > n.
  std::vector<std::int64_t> sample(std::size_t n, std::size_t k);

  // The engine state as text, and back (for scopes that restore it).
  std::string state() const;
  void set_state(const std::string& state);

 private:
  std::mt19937_64 engine_;
  bool have_spare_ = false;
  double spare_ = 0.0;
};

// The process's general-purpose generator, seeded by set_random_seed. Not
// synchronised: code that runs in parallel or must not depend on what else
// ran in the process owns a generator of its own.
Rng& global_rng();

// Seeds the general-purpose generator with `seed`. DEBUG "Setting random
// seed to {}". The tensor library's generator is not touched.
void set_random_seed(std::int64_t seed);

}  // namespace karvost::foundation
