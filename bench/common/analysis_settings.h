/*
 * Builds one YAML document in memory, a map with nested general and library maps, and then writes
 * it to the given path, replacing any file already there.
 */
#pragma once
// The settings file of a benchmark analysis: the runs searched against a
// library file, on `threads` threads in each of `workers` workers, seeded.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "foundation/errors.h"

namespace karvost::bench {

inline void write_analysis_settings(const std::filesystem::path& path, const std::string& comment,
                                    const std::vector<std::filesystem::path>& runs,
                                    const std::filesystem::path& library, const std::filesystem::path& output,
                                    std::uint64_t seed, int threads, int workers) {
  namespace fs = std::filesystem;
  YAML::Emitter y;
  y << YAML::Comment(comment) << YAML::Newline;
  y << YAML::BeginMap;
  y << YAML::Key << "ms_files" << YAML::Value << YAML::BeginSeq;
  // Relative paths are resolved against the current directory of this process, so the file names
  // the same runs when read from elsewhere: data/a under /work becomes /work/data/a. The run need
  // not exist.
  for (const auto& run : runs) y << fs::absolute(run).generic_string();
  y << YAML::EndSeq;
  y << YAML::Key << "output_directory" << YAML::Value << fs::absolute(output).generic_string();
  y << YAML::Key << "general" << YAML::Value << YAML::BeginMap;
  y << YAML::Key << "random_seed" << YAML::Value << seed;
  y << YAML::Key << "n_threads" << YAML::Value << threads;
  y << YAML::Key << "n_workers" << YAML::Value << workers;
  y << YAML::Key << "use_hardware_acceleration" << YAML::Value << false;
  y << YAML::EndMap;
  y << YAML::Key << "library" << YAML::Value << YAML::BeginMap;
  y << YAML::Key << "library_file" << YAML::Value << fs::absolute(library).generic_string();
  y << YAML::Key << "instrument" << YAML::Value << "Lumos";
  y << YAML::EndMap;
  y << YAML::EndMap;
  // Binary mode keeps line ends the same on every platform. The parent folder must exist, since
  // opening the stream does not create it.
  std::ofstream out(path, std::ios::binary);
  out << y.c_str() << '\n';
  // A failed open or write leaves the stream in a failed state, so this one check after the flush
  // covers them all.
  if (!out.flush()) throw karvost::OSError("cannot write " + path.string());
}

}  // namespace karvost::bench
