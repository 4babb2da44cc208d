#pragma once
// A random proteome FASTA for the library benchmarks: protein lengths follow
// a log-normal close to UniProt's human reviewed entries (median about 420
// residues, mean about 560, long tail, clamped to 50 to 35,000), with
// residue frequencies of vertebrate proteins. Written into a temporary
// folder that goes with the object.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace karvost::bench {

namespace fs = std::filesystem;

class GeneratedFasta {
 public:
  // `proteins` from the environment variable `env_name` when it is set.
  GeneratedFasta(const char* env_name, std::size_t default_proteins, const std::string& tag) {
    const char* env = std::getenv(env_name);
    const std::size_t proteins = env ? std::strtoull(env, nullptr, 10) : default_proteins;
    dir_ = fs::temp_directory_path() / ("karvost-bench-" + tag + "-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = dir_ / "proteome.fasta";
    std::mt19937_64 rng(20240613);
    std::lognormal_distribution<double> length(std::log(420.0), 0.75);
    // Residue frequencies (percent) of vertebrate proteins, ACDEFGHIKLMNPQRSTVWY.
    const std::string residues = "ACDEFGHIKLMNPQRSTVWY";
    const double freq[] = {7.0, 2.3, 4.7, 7.1, 3.7, 6.6, 2.6, 4.3, 5.7, 9.9,
                           2.1, 3.6, 6.3, 4.8, 5.6, 8.3, 5.4, 6.0, 1.2, 2.7};
    std::discrete_distribution<int> residue(std::begin(freq), std::end(freq));
    std::ofstream out(path_);
    for (std::size_t p = 0; p < proteins; ++p) {
      const auto len = static_cast<std::size_t>(std::clamp(length(rng), 50.0, 35000.0));
      out << ">sp|Q" << p << "|BENCH" << p << "_HUMAN Generated protein OS=Homo sapiens GN=G" << p << "\n";
      std::string seq = "M";
      for (std::size_t i = 1; i < len; ++i) seq += residues[static_cast<std::size_t>(residue(rng))];
      for (std::size_t i = 0; i < seq.size(); i += 60) out << seq.substr(i, 60) << "\n";
      residues_ += len;
    }
    proteins_ = proteins;
  }
  ~GeneratedFasta() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return path_; }
  const fs::path& dir() const { return dir_; }
  std::size_t proteins() const { return proteins_; }
  std::size_t residues() const { return residues_; }

 private:
  fs::path dir_, path_;
  std::size_t proteins_ = 0, residues_ = 0;
};

}  // namespace karvost::bench
