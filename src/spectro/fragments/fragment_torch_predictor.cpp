/*
 * Turns a model name and an instrument into a ready network with its tokenizer and fragment
 * converter, then predicts fragment intensities scaled to each precursor's own maximum. Loading
 * goes through from_ckpt, which takes one of two paths: "generic" reads a single checkpoint and
 * builds its network from named YAML keys, while the other names pick a file by instrument class
 * and build through fragment_model_table. Prediction enters at predict, which hands batching and
 * conversion to predict_fragments_batched and supplies predict_grid as the step that runs the
 * network. The instrument index is fixed at construction, so one predictor serves one instrument.
 */
#include "spectro/fragments/fragment_torch_predictor.h"

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <torch/torch.h>

#include "foundation/constants.h"
#include "foundation/errors.h"
#include "spectro/batched_prediction.h"
#include "spectro/common/checkpoint.h"
#include "spectro/common/torch_checkpoint.h"
#include "spectro/fragments/fragment_bert.h"
#include "spectro/fragments/fragment_network.h"
#include "spectro/predictor_factory.h"

namespace karvost::spectro {

namespace fd = karvost::foundation;

namespace {

// The names that default_ckpt and from_ckpt accept. A name added here also needs an entry in
// fragment_model_table and a file prefix in instrument_ckpt, unless it gets a branch of its own as
// "generic" has.
const std::set<std::string>& model_names() {
  static const std::set<std::string> names = {"generic", "deep_cnn", "generic_mod", "bilstm"};
  return names;
}

// A value the back end reads from the checkpoint YAML itself; KeyError
// naming the key when it is absent.
const nlohmann::ordered_json& config_value(const nlohmann::ordered_json& config, const std::string& key,
                                           const std::filesystem::path& ckpt) {
  if (!config.is_object() || !config.contains(key))
    throw KeyError(fmt::format("The configuration of the checkpoint {} has no key '{}'", ckpt.string(), key));
  // The result refers into config, so it stays valid only while config lives and the key is not
  // erased.
  return config.at(key);
}

// No rounding or conversion takes place: a value held as floating point, such as 8.0, is a
// TypeError, and so is null.
std::int64_t config_int(const nlohmann::ordered_json& config, const std::string& key,
                        const std::filesystem::path& ckpt) {
  const auto& v = config_value(config, key, ckpt);
  if (!v.is_number_integer())
    throw TypeError(fmt::format("The key '{}' of the checkpoint {} must be an integer, got {}", key, ckpt.string(),
                                v.dump()));
  return v.get<std::int64_t>();
}

// With a fallback, an absent key, a null or a configuration that is not a mapping yields the
// fallback, but a present value of the wrong type still throws. Without one, absence is a KeyError
// and null a TypeError. Integers are accepted and widened to double.
double config_number(const nlohmann::ordered_json& config, const std::string& key,
                     const std::filesystem::path& ckpt, std::optional<double> fallback = std::nullopt) {
  if (fallback && (!config.is_object() || !config.contains(key) || config.at(key).is_null())) return *fallback;
  const auto& v = config_value(config, key, ckpt);
  if (!v.is_number())
    throw TypeError(fmt::format("The key '{}' of the checkpoint {} must be a number, got {}", key, ckpt.string(),
                                v.dump()));
  return v.get<double>();
}

// The network of "generic" from the named YAML keys; other keys are ignored.
std::shared_ptr<FragmentBertImpl> build_fragment_bert(const nlohmann::ordered_json& config,
                                                      const std::filesystem::path& ckpt) {
  const auto& types = config_value(config, "charged_frag_types", ckpt);
  if (!types.is_array())
    throw TypeError(fmt::format("The key 'charged_frag_types' of the checkpoint {} must be a list of names",
                                ckpt.string()));
  FragmentBertOptions o;
  o.num_frag_types = static_cast<std::int64_t>(types.size());
  o.num_modloss_types = 0;
  // Modloss types are counted by substring and stay part of the total. For instance, the list
  // b_z1, y_z1, b_modloss_z1, y_modloss_z1 gives num_frag_types 4 and num_modloss_types 2.
  for (const auto& t : types) {
    if (!t.is_string())
      throw TypeError(fmt::format("The key 'charged_frag_types' of the checkpoint {} must be a list of names",
                                  ckpt.string()));
    if (t.get<std::string>().find("modloss") != std::string::npos) ++o.num_modloss_types;
  }
  // These sizes and the dropout have no fallback, so a checkpoint lacking one fails here by key
  // name, before the network is built. Only the two scaling factors below may be left out.
  o.hidden_dim = config_int(config, "hidden_dim", ckpt);
  o.hidden_expand = config_int(config, "hidden_expand", ckpt);
  o.nlayers = config_int(config, "nlayers", ckpt);
  o.nheads = config_int(config, "nheads", ckpt);
  o.dropout = config_number(config, "dropout", ckpt);
  o.output_attentions = false;
  o.nce_factor = config_number(config, "nce_factor", ckpt, 0.01);
  o.charge_factor = config_number(config, "charge_factor", ckpt, 0.1);
  return std::make_shared<FragmentBertImpl>(o);
}

// T and type must describe the same element, as with int64 and kLong or float and kFloat32,
// because the bytes are reinterpreted and not converted.
template <typename T>
torch::Tensor vector_tensor(std::span<const T> values, torch::ScalarType type, const std::string& device) {
  // from_blob only borrows the span's memory, so clone gives the tensor storage of its own that
  // outlives the caller's buffer. The const_cast serves from_blob's signature; the values are only
  // read.
  return torch::from_blob(const_cast<T*>(values.data()), {static_cast<std::int64_t>(values.size())}, type)
      .clone()
      .to(device);
}

}  // namespace

// The lookup has two steps, from instrument name to instrument class and from class to the integer
// the networks take. An unknown name stops at the first step with a KeyError.
std::int64_t instrument_index_of(const std::string& instrument) {
  const auto cls = fd::map_instrument(instrument);
  if (!cls) throw KeyError(fmt::format("Unknown instrument '{}': not a key of INSTRUMENT_MAP", instrument));
  return static_cast<std::int64_t>(*fd::instrument_index(*cls));
}

// The index is computed from the member instrument_, since the parameter has been moved from by
// then. Members initialise in declaration order, so the class must declare instrument_ before
// instrument_index_. An unknown instrument therefore throws before the null checks in the body
// run.
FragmentTorchPredictor::FragmentTorchPredictor(std::shared_ptr<FragmentNetwork> model, std::string device,
                                               std::shared_ptr<const Tokenizer> tokenizer,
                                               SparseFragmentConverter sparse_fragment_converter,
                                               std::string instrument, bool group_by_length,
                                               bool include_instrument_input)
    : model_(std::move(model)),
      device_(std::move(device)),
      tokenizer_(std::move(tokenizer)),
      converter_(std::move(sparse_fragment_converter)),
      instrument_(std::move(instrument)),
      group_by_length_(group_by_length),
      include_instrument_input_(include_instrument_input),
      instrument_index_(instrument_index_of(instrument_)) {
  if (!model_) throw ValueError("FragmentTorchPredictor needs a network");
  if (!tokenizer_) throw ValueError("FragmentTorchPredictor needs a tokenizer");
}

// The result is a file for "generic" but a folder for the other names, which instrument_ckpt
// completes. A ckpt_file given to from_ckpt follows the same split.
std::filesystem::path FragmentTorchPredictor::default_ckpt(const std::string& model_name) {
  if (!model_names().count(model_name)) throw ValueError(fmt::format("Unsupported model_name: {}", model_name));
  const auto folder = checkpoint_folder() / "fragments";
  return model_name == "generic" ? folder / "generic.st" : folder;
}

// Joins a prefix chosen by model with a suffix chosen by instrument class: "bilstm" on an
// instrument of class QE gives bilstm_small_oe480.st inside the folder. "generic" has no prefix
// and is a ValueError. An instrument that maps to some other class is a KeyError, just like an
// unknown one.
std::filesystem::path FragmentTorchPredictor::instrument_ckpt(const std::string& model_name,
                                                              const std::filesystem::path& folder,
                                                              const std::string& instrument) {
  static const std::map<std::string, std::string> prefixes = {
      {"deep_cnn", "deep_cnn_small"}, {"generic_mod", "generic_mod"}, {"bilstm", "bilstm_small"}};
  const auto prefix = prefixes.find(model_name);
  if (prefix == prefixes.end())
    throw ValueError(fmt::format("The model type '{}' has no per-instrument checkpoints", model_name));
  const auto cls = fd::map_instrument(instrument);
  if (!cls) throw KeyError(fmt::format("Unknown instrument '{}': not a key of INSTRUMENT_MAP", instrument));
  if (*cls == "ThermoTOF") return folder / (prefix->second + "_astral.st");
  if (*cls == "QE") return folder / (prefix->second + "_oe480.st");
  throw KeyError(fmt::format("The fragment model '{}' has no checkpoint for the instrument class '{}' "
                             "(only ThermoTOF and QE)",
                             model_name, *cls));
}

std::unique_ptr<FragmentTorchPredictor> FragmentTorchPredictor::from_ckpt(
    const std::string& model_name, const std::optional<std::filesystem::path>& ckpt_file,
    const std::optional<std::string>& device, const std::string& instrument, bool torch_compile) {
  if (!model_names().count(model_name)) throw ValueError(fmt::format("Unsupported model_name: {}", model_name));
  instrument_index_of(instrument);  // an unknown instrument fails before any file is read
  const auto path = ckpt_file ? *ckpt_file : default_ckpt(model_name);

  if (model_name == "generic") {
    auto [config, weights] = load_config_and_state_dict(path);
    auto net = build_fragment_bert(config, path);
    const auto resolved = initialize_model_weights(*net, weights, device, torch_compile);
    // The single loss type and the charge limit of 2 are constants here, not YAML values, so a
    // change to this network's output axes needs a matching change in the converter.
    return std::make_unique<FragmentTorchPredictor>(
        net, resolved, std::make_shared<ModifiedSequenceTokenizer>(std::nullopt, /*legacy=*/true),
        SparseFragmentConverter({"noloss"}, 2, /*reversed_y_ion_order=*/true), instrument,
        /*group_by_length=*/true, /*include_instrument_input=*/true);
  }

  const auto file = instrument_ckpt(model_name, path, instrument);
  auto [config, weights] = load_config_and_state_dict(file);
  auto resolved = get_device(device);
  // Called for its check alone: a configuration without the key, or one that is not a mapping,
  // fails with a KeyError before erase touches it. The key must then go, because the builders
  // reject keys that are not constructor arguments.
  config_value(config, "model_name", file);
  config.erase("model_name");
  const auto n_loss_types = config_int(config, "n_loss_types", file);
  const auto max_charge = config_int(config, "max_charge", file);
  // The upper bound keeps the iterator range taken from LOSS_TYPES below inside the array.
  if (n_loss_types < 1 || n_loss_types > static_cast<std::int64_t>(fd::LOSS_TYPES.size()))
    throw ValueError(fmt::format("n_loss_types of the checkpoint {} must lie between 1 and {}, got {}", file.string(),
                                 fd::LOSS_TYPES.size(), n_loss_types));
  if (max_charge < 1)
    throw ValueError(fmt::format("max_charge of the checkpoint {} must be at least 1, got {}", file.string(),
                                 max_charge));
  auto net = fragment_model_table().at(model_name)(config);
  resolved = initialize_model_weights(*net, weights, resolved, torch_compile);
  // The losses are the first n_loss_types entries of LOSS_TYPES in table order, so the converter's
  // loss list is as long as the network's loss axis. A value of 2 takes the first two.
  std::vector<std::string> losses(fd::LOSS_TYPES.begin(), fd::LOSS_TYPES.begin() + n_loss_types);
  return std::make_unique<FragmentTorchPredictor>(
      net, resolved, std::make_shared<ModifiedSequenceTokenizer>(std::nullopt, /*legacy=*/false),
      SparseFragmentConverter(std::move(losses), static_cast<int>(max_charge)), instrument,
      /*group_by_length=*/true, /*include_instrument_input=*/false);
}

// Runs one encoded batch and returns the five-dimensional grid on the CPU, one row per precursor.
// Fragment positions are the last axis, and own_positions tells how many of them belong to each
// row.
NDArray<float> FragmentTorchPredictor::predict_grid(const EncodedBatch& tokens, std::span<const std::int64_t> charges,
                                                    std::span<const float> energies,
                                                    std::span<const std::int64_t> own_positions) const {
  const auto b = tokens.size();
  if (static_cast<std::int64_t>(charges.size()) != b || static_cast<std::int64_t>(energies.size()) != b ||
      static_cast<std::int64_t>(own_positions.size()) != b)
    throw ValueError("predict_grid needs one charge, one energy and one position count per row");
  torch::Tensor grid;
  {
    // Both guards act until the inner block closes, so they cover the forward pass and the scaling
    // as well.
    disable_tf32 full_precision;
    inference_mode guard;
    auto t = to_tensor(tokens.aa_encodings, tokens.mod_encodings, tokens.sequence_masks, device_);
    auto charge_t = vector_tensor(charges, torch::kLong, device_);
    auto energy_t = vector_tensor(energies, torch::kFloat32, device_);
    torch::Tensor instruments;
    // The tensor stays undefined when the network takes no instrument, which is how the forward
    // contract marks an absent input. Otherwise every row gets the same index.
    if (include_instrument_input_) instruments = torch::full({b}, instrument_index_, torch::kLong).to(device_);
    grid = model_->forward(t.aa_encodings, t.mod_encodings, charge_t, energy_t, t.sequence_masks, instruments)
               .to(torch::kCPU, torch::kFloat32)
               .contiguous();

    const auto positions = grid.size(4);
    // An encoded width of 3 leaves no fragment positions, and amax cannot reduce an empty
    // dimension, so such a grid skips the scaling.
    if (positions > 0) {
      // Each precursor's largest value over its own fragment positions; the
      // positions beyond them (pad columns of its group) take no part, so a
      // precursor's intensities do not depend on the rest of its batch.
      auto own = vector_tensor(own_positions, torch::kLong, "cpu");
      // Broadcasting 1 x P against B x 1 gives one row of flags per precursor. With P = 5 and own
      // counts 3 and 5, the first row is true for positions 0 to 2 and the second throughout.
      auto valid = torch::arange(positions, torch::kLong).unsqueeze(0).lt(own.unsqueeze(1));  // B x P
      auto masked = grid.masked_fill(valid.logical_not().view({b, 1, 1, 1, positions}),
                                     -std::numeric_limits<float>::infinity());
      // The floor keeps the divisor positive when a row's values are all zero or negative, or when
      // it has no own positions and its maximum is minus infinity.
      auto largest = masked.reshape({b, -1}).amax(1).clamp_min(1e-06f);
      // The unmasked grid is divided, so pad columns keep finite values that may exceed 1. Own
      // values 0.2 and 0.5 with a pad value of 0.9 become 0.4, 1.0 and 1.8. Negative values end as
      // 0.
      grid = (grid / largest.view({b, 1, 1, 1, 1})).clamp_min(0.0f).contiguous();
    }
  }
  // The flat copy relies on the grid being contiguous, CPU-resident float32, which the conversions
  // above ensure.
  std::vector<float> values(grid.data_ptr<float>(), grid.data_ptr<float>() + grid.numel());
  return NDArray<float>(std::move(values), grid.sizes().vec());
}

std::vector<SparseFragments> FragmentTorchPredictor::predict(std::span<const std::string> modified_sequences,
                                                             std::span<const std::int64_t> precursor_charges,
                                                             const CollisionEnergies& collision_energies) const {
  // The callback holds a plain pointer to this predictor, so it may run only while the predictor
  // lives.
  return predict_fragments_batched(
      *tokenizer_, converter_, group_by_length_, modified_sequences, precursor_charges, collision_energies,
      [this](const EncodedBatch& tokens, std::span<const std::int64_t> charges, std::span<const float> energies,
             std::span<const std::int64_t> own_positions) {
        return predict_grid(tokens, charges, energies, own_positions);
      });
}

// Passes no checkpoint path, so the file comes from default_ckpt, and leaves torch_compile at its
// declared default.
std::unique_ptr<FragmentPredictor> make_fragment_torch_predictor(const std::string& model_name,
                                                                 const std::string& device,
                                                                 const std::string& instrument) {
  return FragmentTorchPredictor::from_ckpt(model_name, std::nullopt, device, instrument);
}

}  // namespace karvost::spectro
