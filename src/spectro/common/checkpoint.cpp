/*
 * Finds checkpoint folders and reads and writes the pair of weights and YAML files. Loading and
 * saving both derive the YAML path through checkpoint_config_path, which keeps the two files
 * paired. checkpoint_folder consults a process-wide override that ScopedCheckpointFolder sets and
 * puts back.
 */
#include "spectro/common/checkpoint.h"

#include <cctype>

#include <fmt/format.h>

#include "foundation/constants.h"
#include "foundation/errors.h"
#include "foundation/paths.h"
#include "foundation/yaml_json.h"

namespace karvost::spectro {

namespace {
// Returned by reference so that the scope class can assign to it. The static is created on first
// use, and no lock protects later reads and writes.
std::optional<std::filesystem::path>& folder_override() {
  static std::optional<std::filesystem::path> folder;
  return folder;
}
}  // namespace

std::filesystem::path checkpoint_folder() {
  if (const auto& o = folder_override()) return *o;
  // CKPTS_PATH is set by initialize(); before that, look the folder up.
  return foundation::CKPTS_PATH.empty() ? foundation::data_dir() / "ckpts" : foundation::CKPTS_PATH;
}

// The former override is copied before the body replaces it. Nested scopes must therefore end in
// reverse order, or a stale folder would be put back.
ScopedCheckpointFolder::ScopedCheckpointFolder(std::filesystem::path folder) : previous_(folder_override()) {
  folder_override() = std::move(folder);
}

ScopedCheckpointFolder::~ScopedCheckpointFolder() { folder_override() = previous_; }

std::filesystem::path checkpoint_config_path(const std::filesystem::path& ckpt_path) {
  std::filesystem::path p = ckpt_path;
  p.replace_extension(".yaml");
  return p;
}

std::string lower_suffix(const std::filesystem::path& path) {
  std::string s = path.extension().string();
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the cast to unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_checkpoint_suffix(const std::filesystem::path& path) {
  const std::string s = lower_suffix(path);
  return s == ".st" || s == ".safetensors" || s == ".stz";
}

std::pair<nlohmann::ordered_json, HostStateDict> load_config_and_host_state_dict(
    const std::filesystem::path& ckpt_path) {
  nlohmann::ordered_json config = foundation::load_yaml(checkpoint_config_path(ckpt_path));
  if (!is_checkpoint_suffix(ckpt_path))
    throw ValueError(fmt::format(
        "Checkpoint file extension '{}' not recognized. Expected '.safetensors', '.st', or '.stz'.",
        lower_suffix(ckpt_path)));
  SafetensorsImage image = read_safetensors_file(ckpt_path);
  return {std::move(config), std::move(image.tensors)};
}

std::pair<std::filesystem::path, std::filesystem::path> save_host_checkpoint(
    const std::filesystem::path& weights_path, const nlohmann::ordered_json& config, const HostStateDict& weights) {
  // A bare file name has an empty parent path, so there is no folder to create.
  if (weights_path.has_parent_path()) std::filesystem::create_directories(weights_path.parent_path());
  write_safetensors_file(weights_path, weights);
  const auto yaml_path = checkpoint_config_path(weights_path);
  foundation::save_yaml(yaml_path, config);
  return {weights_path, yaml_path};
}

std::optional<std::int64_t> optional_config_int(const nlohmann::ordered_json& config, const std::string& key,
                                                const std::filesystem::path& ckpt) {
  // contains is false for anything but a mapping, so such a configuration also yields nullopt, and
  // at() never meets an absent key.
  if (!config.contains(key) || config.at(key).is_null()) return std::nullopt;
  const auto& v = config.at(key);
  if (!v.is_number_integer())
    throw TypeError(fmt::format("The key '{}' of the checkpoint {} must be an integer, got {}", key, ckpt.string(),
                                v.dump()));
  return v.get<std::int64_t>();
}

}  // namespace karvost::spectro
