/*
 * Runs ONNX graphs to predict fragments, iRT and CCS from modified sequences. Each predictor pairs
 * a session with the tokenizer its graph expects, and from_ckpt is where the two are matched,
 * along with the settings read from the YAML beside the graph or fixed per model. A predict call
 * hands tokenizer, settings and a callback to a batching helper, and the callback feeds one
 * encoded batch to the session by input name. Fragment grids are normalised here after the run,
 * while the iRT and CCS callbacks return the graph's values unchanged. The factory functions at
 * the end build predictors from the default checkpoints.
 */
#include "spectro/onnx/onnx_predictors.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <set>

#include <fmt/format.h>

#include "foundation/constants.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/yaml_json.h"
#include "spectro/batched_prediction.h"
#include "spectro/common/checkpoint.h"
#include "spectro/fragments/fragment_torch_predictor.h"
#include "spectro/irt/chronologer.h"
#include "spectro/predictor_factory.h"

namespace karvost::spectro {

namespace fd = karvost::foundation;

namespace {

// Uses a plain array instead of a std::vector because this is also instantiated for bool, and
// std::vector<bool> has no contiguous bools to point at. The array is shared with the returned
// NDArray, which keeps it alive.
template <typename T>
NDArray<T> filled(std::vector<std::int64_t> shape, T value) {
  const auto n = static_cast<std::size_t>(NDArray<T>::element_count(shape));
  std::shared_ptr<T[]> data(new T[n]);
  std::fill(data.get(), data.get() + n, value);
  return NDArray<T>(SharedArray<T>(data, data.get(), n), std::move(shape));
}

// Copies the span, so the tensor does not depend on the caller's memory.
template <typename T>
NDArray<T> vector_array(std::span<const T> values) {
  return NDArray<T>(std::vector<T>(values.begin(), values.end()), {static_cast<std::int64_t>(values.size())});
}

// The result refers into `outputs`, so callers must hold the session's result in a named variable
// for as long as they read the tensor. An empty list throws from at(0).
const NDArray<float>& float_output(const std::vector<OnnxArray>& outputs) {
  const auto* out = std::get_if<NDArray<float>>(&outputs.at(0));
  if (!out) throw RuntimeError("The ONNX graph's output \"output\" is not a float32 tensor");
  return *out;
}

// The YAML beside a graph: its path with the last suffix replaced by
// ".yaml"; an empty file is an empty mapping.
nlohmann::ordered_json graph_config(const std::filesystem::path& graph) {
  auto config = fd::load_yaml(checkpoint_config_path(graph));
  if (config.is_null()) config = nlohmann::ordered_json::object();
  if (!config.is_object())
    throw TypeError(fmt::format("The configuration of the checkpoint {} must be a mapping", graph.string()));
  return config;
}

// A missing key and an explicit null both give the fallback. Integers are accepted like floats,
// but a quoted number such as "1.5" is a string and throws.
float config_number(const nlohmann::ordered_json& config, const std::string& key, float fallback,
                    const std::filesystem::path& graph) {
  if (!config.contains(key) || config.at(key).is_null()) return fallback;
  const auto& v = config.at(key);
  if (!v.is_number())
    throw TypeError(fmt::format("The key '{}' of the checkpoint {} must be a number, got {}", key, graph.string(),
                                v.dump()));
  return static_cast<float>(v.get<double>());
}

std::shared_ptr<const OnnxSession> open_session(const std::filesystem::path& path, const std::string& device,
                                                const OnnxSessionOptions& options) {
  std::shared_ptr<const OnnxSession> session = load_onnx_runtime_session(path, device, options);
  log::debug("{} Using providers: {}", path.string(), fmt::join(session->providers(), ", "));
  return session;
}

const std::set<std::string>& fragment_model_names() {
  static const std::set<std::string> names = {"generic", "deep_cnn", "generic_mod", "bilstm"};
  return names;
}

}  // namespace

// ---------------------------------------------------------------------------
// Fragments
// ---------------------------------------------------------------------------

FragmentONNXPredictor::FragmentONNXPredictor(std::shared_ptr<const OnnxSession> session,
                                             std::shared_ptr<const Tokenizer> tokenizer,
                                             SparseFragmentConverter sparse_fragment_converter, std::string instrument,
                                             bool group_by_length, bool include_instrument_input)
    : session_(std::move(session)),
      tokenizer_(std::move(tokenizer)),
      converter_(std::move(sparse_fragment_converter)),
      instrument_(std::move(instrument)),
      group_by_length_(group_by_length),
      include_instrument_input_(include_instrument_input),
      instrument_index_(instrument_index_of(instrument_)) {
  // The checks read the members, not the parameters, which have been moved from by now. For the
  // same reason the instrument index is computed from instrument_.
  if (!session_) throw ValueError("FragmentONNXPredictor needs a session");
  if (!tokenizer_) throw ValueError("FragmentONNXPredictor needs a tokenizer");
}

// The result is a graph file for "generic" but a folder for the other models, whose file depends
// on the instrument and is picked later by instrument_ckpt.
std::filesystem::path FragmentONNXPredictor::default_ckpt(const std::string& model_name) {
  if (!fragment_model_names().count(model_name))
    throw ValueError(fmt::format("Unsupported model_name: {}", model_name));
  const auto folder = checkpoint_folder() / "fragments";
  return model_name == "generic" ? folder / "generic.onnx" : folder;
}

std::filesystem::path FragmentONNXPredictor::instrument_ckpt(const std::string& model_name,
                                                             const std::filesystem::path& folder,
                                                             const std::string& instrument) {
  if (model_name != "deep_cnn" && model_name != "generic_mod" && model_name != "bilstm")
    throw ValueError(fmt::format("The model type '{}' has no per-instrument checkpoints", model_name));
  // Two failures are kept apart: an instrument the map does not know, and a known one whose class
  // has no graph. For "deep_cnn", class QE leads to deep_cnn_qe.onnx and ThermoTOF to
  // deep_cnn_astral.onnx.
  const auto cls = fd::map_instrument(instrument);
  if (!cls) throw KeyError(fmt::format("Unknown instrument '{}': not a key of INSTRUMENT_MAP", instrument));
  if (*cls == "ThermoTOF") return folder / (model_name + "_astral.onnx");
  if (*cls == "QE") return folder / (model_name + "_qe.onnx");
  throw KeyError(fmt::format("The fragment model '{}' has no checkpoint for the instrument class '{}' "
                             "(only ThermoTOF and QE)",
                             model_name, *cls));
}

std::unique_ptr<FragmentONNXPredictor> FragmentONNXPredictor::from_ckpt(
    const std::string& model_name, const std::optional<std::filesystem::path>& ckpt_file, const std::string& device,
    const std::string& instrument, const OnnxSessionOptions& session_options) {
  if (!fragment_model_names().count(model_name))
    throw ValueError(fmt::format("Unsupported model_name: {}", model_name));
  instrument_index_of(instrument);  // an unknown instrument fails before any file is read
  // A caller's `ckpt_file` follows the same rule as the default: it names the graph itself for
  // "generic" and the folder holding the per-instrument graphs for the others.
  const auto path = ckpt_file ? *ckpt_file : default_ckpt(model_name);
  if (model_name == "generic") {
    // Tokenizer mode, loss list, ion order and instrument input all belong to this one network and
    // have to change together with its graph.
    return std::make_unique<FragmentONNXPredictor>(
        open_session(path, device, session_options),
        std::make_shared<ModifiedSequenceTokenizer>(std::nullopt, /*legacy=*/true),
        SparseFragmentConverter({"noloss"}, 2, /*reversed_y_ion_order=*/true), instrument,
        /*group_by_length=*/true, /*include_instrument_input=*/true);
  }
  const auto file = instrument_ckpt(model_name, path, instrument);
  // These graphs have three losses and no instrument input. The flag must stay false, since ONNX
  // Runtime rejects an input name the graph does not declare; the instrument has already had its
  // effect in the choice of file.
  return std::make_unique<FragmentONNXPredictor>(
      open_session(file, device, session_options),
      std::make_shared<ModifiedSequenceTokenizer>(std::nullopt, /*legacy=*/false),
      SparseFragmentConverter({"noloss", "H2O", "NH3"}, 2), instrument,
      /*group_by_length=*/true, /*include_instrument_input=*/false);
}

// Runs one encoded batch and returns the grid in the graph's own shape, [rows, types, losses,
// charges, positions], scaled row by row. `own_positions` gives the number of fragment positions
// each row really has, which can be below the width of the grid when shorter sequences share a
// batch.
NDArray<float> FragmentONNXPredictor::predict_grid(const EncodedBatch& tokens, std::span<const std::int64_t> charges,
                                                   std::span<const float> energies,
                                                   std::span<const std::int64_t> own_positions) const {
  const auto b = tokens.size(), w = tokens.width();
  if (static_cast<std::int64_t>(charges.size()) != b || static_cast<std::int64_t>(energies.size()) != b ||
      static_cast<std::int64_t>(own_positions.size()) != b)
    throw ValueError("predict_grid needs one charge, one energy and one position count per row");
  std::vector<std::pair<std::string, OnnxArray>> inputs;
  inputs.emplace_back("aa_encodings", tokens.aa_encodings);
  // The graph declares this input in every case, so a batch without modifications sends zeros
  // instead of leaving it out. The mask below is likewise filled with true when the batch has
  // none.
  inputs.emplace_back("mod_encodings", tokens.mod_encodings ? *tokens.mod_encodings
                                                            : filled<float>({b, w, N_MOD_FEATURES}, 0.0f));
  inputs.emplace_back("precursor_charges", vector_array(charges));
  inputs.emplace_back("collision_energies", vector_array(energies));
  inputs.emplace_back("sequence_masks", tokens.sequence_masks ? *tokens.sequence_masks : filled<bool>({b, w}, true));
  // One predictor serves one instrument, so the same index is repeated for every row.
  if (include_instrument_input_)
    inputs.emplace_back("instrument_indices", filled<std::int64_t>({b}, instrument_index_));
  const auto outputs = session_->run(inputs, {"output"});
  const auto& grid = float_output(outputs);
  // The scaling below relies on rows being the first axis and positions the last of five, so
  // another shape is refused before its memory is read as if it fitted.
  if (grid.ndim() != 5 || grid.dim(0) != b)
    throw RuntimeError(fmt::format("The fragment graph gave an output of {} axes for {} rows", grid.ndim(), b));

  // Each precursor's largest value over its own fragment positions (the pad
  // columns of its group take no part, as in the tensor back end), at least
  // 1e-06; negative values become 0.
  const auto positions = grid.dim(4);
  // Number of values in one row: a grid of [4, 2, 1, 2, 7] gives 28. The max with 1 avoids a
  // division by zero for an empty batch.
  const auto per_row = grid.size() / static_cast<std::size_t>(std::max<std::int64_t>(b, 1));
  // The session's output is read through a const reference, so the scaling works on a copy.
  std::vector<float> values(grid.data(), grid.data() + grid.size());
  if (positions > 0) {
    for (std::int64_t r = 0; r < b; ++r) {
      float* row = values.data() + static_cast<std::size_t>(r) * per_row;
      const auto own = own_positions[static_cast<std::size_t>(r)];
      float largest = -std::numeric_limits<float>::infinity();
      // The last axis varies fastest, so the flat index modulo `positions` is the fragment
      // position. With 7 positions of which 5 are the row's own, index 11 is position 4 and
      // counts, while index 12 is position 5 and is skipped.
      for (std::size_t i = 0; i < per_row; ++i)
        if (static_cast<std::int64_t>(i) % positions < own) largest = std::max(largest, row[i]);
      // The floor also covers rows whose own values are all zero or negative, and rows with no own
      // positions, where `largest` is still minus infinity. Without it the division below could
      // divide by zero or flip signs.
      largest = std::max(largest, 1e-06f);
      // With a largest value of 2, the values 0.5, 2 and -0.3 become 0.25, 1 and 0. Pad columns
      // are divided as well, although they had no say in the maximum, so they can end above 1.
      for (std::size_t i = 0; i < per_row; ++i) row[i] = std::max(row[i] / largest, 0.0f);
    }
  }
  return NDArray<float>(std::move(values), grid.shape());
}

// This class contributes only the graph run and the scaling; the helper gets the tokenizer, the
// converter and the grouping flag. The lambda captures `this` and both calls are const, so
// predicting leaves the predictor's own members unchanged.
std::vector<SparseFragments> FragmentONNXPredictor::predict(std::span<const std::string> modified_sequences,
                                                            std::span<const std::int64_t> precursor_charges,
                                                            const CollisionEnergies& collision_energies) const {
  return predict_fragments_batched(
      *tokenizer_, converter_, group_by_length_, modified_sequences, precursor_charges, collision_energies,
      [this](const EncodedBatch& tokens, std::span<const std::int64_t> charges, std::span<const float> energies,
             std::span<const std::int64_t> own_positions) {
        return predict_grid(tokens, charges, energies, own_positions);
      });
}

// ---------------------------------------------------------------------------
// iRT
// ---------------------------------------------------------------------------

iRTONNXPredictor::iRTONNXPredictor(std::shared_ptr<const OnnxSession> session,
                                   std::shared_ptr<const Tokenizer> tokenizer, float slope, float intercept,
                                   bool group_by_length)
    : session_(std::move(session)),
      tokenizer_(std::move(tokenizer)),
      slope_(slope),
      intercept_(intercept),
      group_by_length_(group_by_length) {
  if (!session_) throw ValueError("iRTONNXPredictor needs a session");
  if (!tokenizer_) throw ValueError("iRTONNXPredictor needs a tokenizer");
}

// The model name doubles as the file name, so "chronologer_mod" resolves to
// irt/chronologer_mod.onnx under the checkpoint folder. A new name needs both an entry here and a
// tokenizer choice in from_ckpt.
std::filesystem::path iRTONNXPredictor::default_ckpt(const std::string& model_name) {
  if (model_name != "chronologer" && model_name != "chronologer_mod")
    throw ValueError(fmt::format("Unsupported model_name: {}", model_name));
  return checkpoint_folder() / "irt" / (model_name + ".onnx");
}

std::unique_ptr<iRTONNXPredictor> iRTONNXPredictor::from_ckpt(const std::string& model_name,
                                                              const std::optional<std::filesystem::path>& ckpt_file,
                                                              const std::string& device,
                                                              const OnnxSessionOptions& session_options) {
  const auto default_path = default_ckpt(model_name);  // the model name is checked before any file is read
  const auto path = ckpt_file ? *ckpt_file : default_path;
  // Read beside the graph that is really used, not beside the default one, so a custom graph takes
  // its slope, intercept and width from its own YAML.
  const auto config = graph_config(path);
  // The fallbacks 1 and 0 are the identity of a straight line, for graphs whose YAML gives no
  // calibration.
  const float slope = config_number(config, "irt_slope", 1.0f, path);
  const float intercept = config_number(config, "irt_intercept", 0.0f, path);
  std::shared_ptr<const Tokenizer> tokenizer;
  // Stays false for "chronologer", whose tokenizer always gets a fixed width, so grouping by
  // length would gain nothing.
  bool group_by_length = false;
  if (model_name == "chronologer") {
    // Without a width in the YAML the network was built at its default
    // max_seq_length, the width its output layer reads.
    const auto width = optional_config_int(config, "max_seq_length", path);
    tokenizer = std::make_shared<ChronologerTokenizer>(width ? *width : ChronologerRTOptions{}.max_seq_length);
  } else {
    const auto vec_length = optional_config_int(config, "vec_length", path);
    tokenizer = std::make_shared<ModifiedSequenceTokenizer>(vec_length, /*legacy=*/true);
    // Without a fixed width every group runs at its own width, as in the
    // tensor back end: the convolutions read pad positions, so padding a
    // short sequence to a call's longest would change its value.
    group_by_length = !vec_length.has_value();
  }
  // The session is opened last, so a wrong value in the YAML is reported before the graph is
  // loaded.
  return std::make_unique<iRTONNXPredictor>(open_session(path, device, session_options), tokenizer, slope,
                                            intercept, group_by_length);
}

std::vector<float> iRTONNXPredictor::predict_raw(const EncodedBatch& tokens) const {
  // Rows are independent, so the batch runs in slices, as in the tensor back
  // end: the dilated convolutions are faster on slices that stay in cache.
  std::vector<float> raw;
  raw.reserve(static_cast<std::size_t>(tokens.size()));
  // The last slice takes what remains: if the constant were 64, 150 rows would run as 64, 64 and
  // 22. An empty batch never enters the loop and gives an empty result without a session run.
  for (std::int64_t start = 0; start < tokens.size(); start += ROWS_PER_SESSION_RUN) {
    const auto stop = std::min(tokens.size(), start + ROWS_PER_SESSION_RUN);
    // take wants row numbers of the whole batch, so the list counts up from `start` and not from
    // 0.
    std::vector<std::int64_t> rows(static_cast<std::size_t>(stop - start));
    std::iota(rows.begin(), rows.end(), start);
    // A batch that fits in one slice is used as it is. Otherwise the full width is passed on, so
    // that a slice of short sequences keeps the padding of its batch; a narrower slice could
    // change the convolutions' results.
    const auto slice = stop - start == tokens.size() ? tokens : tokens.take(rows, tokens.width());
    std::vector<std::pair<std::string, OnnxArray>> inputs;
    inputs.emplace_back("aa_encodings", slice.aa_encodings);
    // Left out when absent, unlike in the fragment and CCS predictors, because the plain
    // "chronologer" graph has no such input.
    if (slice.mod_encodings) inputs.emplace_back("mod_encodings", *slice.mod_encodings);
    const auto outputs = session_->run(inputs, {"output"});
    const auto& out = float_output(outputs);
    // Slices run in row order and are appended, so the values line up with the rows of the batch.
    raw.insert(raw.end(), out.data(), out.data() + out.size());
  }
  return raw;
}

std::vector<float> iRTONNXPredictor::predict(std::span<const std::string> modified_sequences) const {
  // predict_raw returns the graph's values without calibration. Slope and intercept are handed to
  // the helper here, so applying them in the callback too would count them twice.
  return predict_irt_batched(*tokenizer_, group_by_length_, slope_, intercept_, modified_sequences, "graph",
                             [this](const EncodedBatch& tokens) { return predict_raw(tokens); });
}

// ---------------------------------------------------------------------------
// CCS
// ---------------------------------------------------------------------------

CCSONNXPredictor::CCSONNXPredictor(std::shared_ptr<const OnnxSession> session,
                                   std::shared_ptr<const Tokenizer> tokenizer, float charge_factor,
                                   bool group_by_length)
    : session_(std::move(session)),
      tokenizer_(std::move(tokenizer)),
      charge_factor_(charge_factor),
      group_by_length_(group_by_length) {
  if (!session_) throw ValueError("CCSONNXPredictor needs a session");
  if (!tokenizer_) throw ValueError("CCSONNXPredictor needs a tokenizer");
}

std::filesystem::path CCSONNXPredictor::default_ckpt(const std::string& model_name) {
  if (model_name != "generic") throw ValueError(fmt::format("Unsupported model_name: {}", model_name));
  return checkpoint_folder() / "ccs" / "generic.onnx";
}

std::unique_ptr<CCSONNXPredictor> CCSONNXPredictor::from_ckpt(const std::string& model_name,
                                                              const std::optional<std::filesystem::path>& ckpt_file,
                                                              const std::string& device,
                                                              const OnnxSessionOptions& session_options) {
  // Computed even when `ckpt_file` is given, because default_ckpt is also the check of the name.
  const auto default_path = default_ckpt(model_name);  // the model name is checked before any file is read
  const auto path = ckpt_file ? *ckpt_file : default_path;
  const auto config = graph_config(path);
  // The width is the only setting taken from this YAML. Without the key the tokenizer gets no
  // fixed width; grouping by length stays on in both cases, whereas the iRT predictor turns it off
  // for a fixed width.
  auto tokenizer = std::make_shared<ModifiedSequenceTokenizer>(optional_config_int(config, "max_seq_length", path),
                                                               /*legacy=*/true);
  return std::make_unique<CCSONNXPredictor>(open_session(path, device, session_options), tokenizer,
                                            /*charge_factor=*/0.1f, /*group_by_length=*/true);
}

// Expects one charge per row, already multiplied by charge_factor_, and must not scale again. The
// charges are float32 here, while the fragment graphs take int64 charges.
std::vector<float> CCSONNXPredictor::predict_encoded(const EncodedBatch& tokens,
                                                     std::span<const float> scaled_charges) const {
  const auto b = tokens.size(), w = tokens.width();
  std::vector<std::pair<std::string, OnnxArray>> inputs;
  inputs.emplace_back("aa_encodings", tokens.aa_encodings);
  inputs.emplace_back("mod_encodings", tokens.mod_encodings ? *tokens.mod_encodings
                                                            : filled<float>({b, w, N_MOD_FEATURES}, 0.0f));
  inputs.emplace_back("precursor_charges", vector_array(scaled_charges));
  inputs.emplace_back("sequence_masks", tokens.sequence_masks ? *tokens.sequence_masks : filled<bool>({b, w}, true));
  const auto outputs = session_->run(inputs, {"output"});
  const auto& out = float_output(outputs);
  // Compares only the total number of values, so [B] and [B, 1] both pass. A mismatch would
  // otherwise shift predictions onto the wrong sequences.
  if (static_cast<std::int64_t>(out.size()) != b)
    throw RuntimeError(fmt::format("The CCS graph gave {} values for {} sequences", out.size(), b));
  // Copied out because `out` refers into `outputs`, which ends with this call.
  return std::vector<float>(out.data(), out.data() + out.size());
}

std::vector<float> CCSONNXPredictor::predict(std::span<const std::string> modified_sequences,
                                             std::span<const std::int64_t> precursor_charges) const {
  // The raw integer charges and the factor go to the helper, and the callback gets the scaled ones
  // back for each batch.
  return predict_ccs_batched(*tokenizer_, group_by_length_, charge_factor_, modified_sequences, precursor_charges,
                             [this](const EncodedBatch& tokens, std::span<const float> scaled_charges) {
                               return predict_encoded(tokens, scaled_charges);
                             });
}

// ---------------------------------------------------------------------------
// Factory constructors
// ---------------------------------------------------------------------------

namespace {
// Limits predictors made by the factories to one thread across graph nodes; threading inside a
// node keeps the struct's default. Direct callers of from_ckpt pass their own options and are not
// affected.
OnnxSessionOptions factory_session_options() {
  OnnxSessionOptions o;
  o.inter_op_num_threads = 1;
  return o;
}
}  // namespace

// The instrument acts in two ways: for "generic" it becomes an index fed to the graph, for the
// other models it selects the graph file. An unknown one throws in both cases.
std::unique_ptr<FragmentPredictor> make_fragment_onnx_predictor(const std::string& model_name,
                                                                const std::string& device,
                                                                const std::string& instrument) {
  return FragmentONNXPredictor::from_ckpt(model_name, std::nullopt, device, instrument, factory_session_options());
}

// Passing no file selects the default graph, so only the two names accepted by default_ckpt work
// here.
std::unique_ptr<iRTPredictor> make_irt_onnx_predictor(const std::string& model_name, const std::string& device) {
  return iRTONNXPredictor::from_ckpt(model_name, std::nullopt, device, factory_session_options());
}

// Only "generic" is accepted; another name throws ValueError before the YAML or the graph is
// touched.
std::unique_ptr<CCSPredictor> make_ccs_onnx_predictor(const std::string& model_name, const std::string& device) {
  return CCSONNXPredictor::from_ckpt(model_name, std::nullopt, device, factory_session_options());
}

}  // namespace karvost::spectro
