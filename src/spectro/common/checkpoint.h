#pragma once
// Model checkpoints on disk, without the tensor library.
//
// A checkpoint is two files sharing one stem: the weights, a safetensors
// image (".st" or ".safetensors", or ".stz" for the image compressed with
// zstd; suffixes compared in lower case), and the configuration, the same
// path with its last suffix replaced by ".yaml" ("fine.tuned.st" pairs with
// "fine.tuned.yaml"). The YAML mapping holds the network's constructor
// arguments and the keys that a predictor back end reads for itself.
//
// The tensor-library side is in "spectro/common/torch_checkpoint.h" (named
// torch tensors) and "foundation/torch/model_runtime.h" (strict loading into
// modules, devices, inference scopes).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "spectro/common/safetensors.h"

namespace karvost::spectro {

// The folder of the shipped checkpoints: "ckpts" inside the package data
// folder, with the sub-folders "fragments", "irt", "ccs" and "fdr". Back
// ends build their default checkpoint paths from it on every construction.
std::filesystem::path checkpoint_folder();

// Points checkpoint_folder() at another folder while it lives, restoring the
// former one afterwards (tests and developer tools that build predictors
// from checkpoints they wrote). Not for concurrent use.
class ScopedCheckpointFolder {
 public:
  explicit ScopedCheckpointFolder(std::filesystem::path folder);
  ~ScopedCheckpointFolder();
  ScopedCheckpointFolder(const ScopedCheckpointFolder&) = delete;
  ScopedCheckpointFolder& operator=(const ScopedCheckpointFolder&) = delete;

 private:
  std::optional<std::filesystem::path> previous_;
};

// The configuration file of a checkpoint: its path with the last suffix
// replaced by ".yaml".
std::filesystem::path checkpoint_config_path(const std::filesystem::path& ckpt_path);

// Lower-cased last suffix with its dot ("" when the path has none).
std::string lower_suffix(const std::filesystem::path& path);

// True for ".st", ".safetensors" and ".stz" in any letter case.
bool is_checkpoint_suffix(const std::filesystem::path& path);

// Reads a checkpoint: first the YAML file (its absence is the YAML reader's
// FileNotFoundError, before the weights are touched), then the weights by
// suffix; any other suffix throws ValueError "Checkpoint file extension
// '{extension}' not recognized. Expected '.safetensors', '.st', or '.stz'.".
// Damaged weights throw SafetensorsError; a missing weights file
// FileNotFoundError.
std::pair<nlohmann::ordered_json, HostStateDict> load_config_and_host_state_dict(
    const std::filesystem::path& ckpt_path);

// Writes a checkpoint: the weights at `weights_path` (zstd-compressed when
// its suffix is ".stz") and the configuration beside it. Creates the parent
// folder. Returns (weights path, YAML path).
std::pair<std::filesystem::path, std::filesystem::path> save_host_checkpoint(
    const std::filesystem::path& weights_path, const nlohmann::ordered_json& config, const HostStateDict& weights);

// An optional integer key of a checkpoint's configuration: nullopt when the
// key is absent or null, TypeError "The key '{key}' of the checkpoint
// {ckpt} must be an integer, got {value}" when it is not an integer.
std::optional<std::int64_t> optional_config_int(const nlohmann::ordered_json& config, const std::string& key,
                                                const std::filesystem::path& ckpt);

}  // namespace karvost::spectro
