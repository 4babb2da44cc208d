#pragma once
// The ONNX Runtime back ends of the three predictors. They follow the
// contracts of their tensor-library counterparts and read ONNX graphs of
// the same networks (written by export_to_onnx, spectro/onnx/onnx_export.h):
//
//   FragmentONNXPredictor  "generic": "generic.onnx" (no YAML), legacy
//                          tokens, loss "noloss", charges 1-2, y plane
//                          reversed, instrument input. "deep_cnn",
//                          "generic_mod", "bilstm": the folder "fragments",
//                          ThermoTOF "<name>_astral.onnx", QE
//                          "<name>_qe.onnx", tokens with terminal code 27,
//                          losses "noloss", "H2O", "NH3", charges 1-2.
//   iRTONNXPredictor       "chronologer.onnx" / "chronologer_mod.onnx" with
//                          the YAML of the same stem (irt_slope,
//                          irt_intercept, and the token width
//                          max_seq_length / vec_length); no grouping.
//   CCSONNXPredictor       "generic.onnx" with the YAML of the same stem
//                          (optional max_seq_length fixes the token width);
//                          charges times 0.1; one run per encoded length.
//
// Default graphs lie under checkpoint_folder() ("fragments", "irt", "ccs"),
// read at construction. A predictor is used by one thread at a time.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/array.h"
#include "spectro/onnx/onnx_runtime.h"
#include "spectro/predictors.h"
#include "spectro/tokenizers/tokenizer.h"
#include "spectro/utils/sparse_fragments.h"

namespace karvost::spectro {

class FragmentONNXPredictor : public FragmentPredictor {
 public:
  // `instrument`: an instrument class or any key of INSTRUMENT_MAP (KeyError
  // otherwise).
  FragmentONNXPredictor(std::shared_ptr<const OnnxSession> session, std::shared_ptr<const Tokenizer> tokenizer,
                        SparseFragmentConverter sparse_fragment_converter, std::string instrument,
                        bool group_by_length = false, bool include_instrument_input = false);

  // "generic": the file "generic.onnx"; the other three the folder
  // "fragments" itself. ValueError "Unsupported model_name: {}" otherwise.
  static std::filesystem::path default_ckpt(const std::string& model_name);
  // The graph of a per-instrument model type in `folder`; KeyError naming
  // the class for an instrument class other than ThermoTOF and QE.
  static std::filesystem::path instrument_ckpt(const std::string& model_name, const std::filesystem::path& folder,
                                               const std::string& instrument);

  static std::unique_ptr<FragmentONNXPredictor> from_ckpt(
      const std::string& model_name, const std::optional<std::filesystem::path>& ckpt_file = std::nullopt,
      const std::string& device = "auto", const std::string& instrument = "QE",
      const OnnxSessionOptions& session_options = {});

  std::vector<SparseFragments> predict(std::span<const std::string> modified_sequences,
                                       std::span<const std::int64_t> precursor_charges,
                                       const CollisionEnergies& collision_energies) const override;

  // One session run on the tokens of one group (absent modification
  // features are sent as zeros, an absent mask as all true), scaled as the
  // tensor back end scales: each row divided by the largest value of its own
  // fragment positions (at least 1e-06), negative values set to 0.
  NDArray<float> predict_grid(const EncodedBatch& tokens, std::span<const std::int64_t> charges,
                              std::span<const float> energies,
                              std::span<const std::int64_t> own_positions) const;

  const OnnxSession& session() const noexcept { return *session_; }
  const std::string& instrument() const noexcept { return instrument_; }
  std::int64_t instrument_index() const noexcept { return instrument_index_; }
  bool group_by_length() const noexcept { return group_by_length_; }
  bool include_instrument_input() const noexcept { return include_instrument_input_; }
  const SparseFragmentConverter& sparse_fragment_converter() const noexcept { return converter_; }

 private:
  std::shared_ptr<const OnnxSession> session_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  SparseFragmentConverter converter_;
  std::string instrument_;
  bool group_by_length_;
  bool include_instrument_input_;
  std::int64_t instrument_index_;
};

class iRTONNXPredictor : public iRTPredictor {
 public:
  iRTONNXPredictor(std::shared_ptr<const OnnxSession> session, std::shared_ptr<const Tokenizer> tokenizer,
                   float slope = 1.0f, float intercept = 0.0f, bool group_by_length = false);

  // "chronologer.onnx" / "chronologer_mod.onnx" under checkpoint_folder() /
  // "irt"; ValueError "Unsupported model_name: {}" for another name.
  static std::filesystem::path default_ckpt(const std::string& model_name);

  static std::unique_ptr<iRTONNXPredictor> from_ckpt(
      const std::string& model_name, const std::optional<std::filesystem::path>& ckpt_file = std::nullopt,
      const std::string& device = "auto", const OnnxSessionOptions& session_options = {});

  std::vector<float> predict(std::span<const std::string> modified_sequences) const override;
  // The raw graph output of encoded rows, before slope and intercept; the
  // rows go through the session in slices of ROWS_PER_SESSION_RUN.
  std::vector<float> predict_raw(const EncodedBatch& tokens) const;

  static constexpr std::int64_t ROWS_PER_SESSION_RUN = 64;

  const OnnxSession& session() const noexcept { return *session_; }
  float slope() const noexcept { return slope_; }
  float intercept() const noexcept { return intercept_; }
  bool group_by_length() const noexcept { return group_by_length_; }

 private:
  std::shared_ptr<const OnnxSession> session_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  float slope_;
  float intercept_;
  bool group_by_length_;
};

class CCSONNXPredictor : public CCSPredictor {
 public:
  CCSONNXPredictor(std::shared_ptr<const OnnxSession> session, std::shared_ptr<const Tokenizer> tokenizer,
                   float charge_factor = 1.0f, bool group_by_length = false);

  // "generic.onnx" under checkpoint_folder() / "ccs"; ValueError
  // "Unsupported model_name: {}" for another name.
  static std::filesystem::path default_ckpt(const std::string& model_name);

  static std::unique_ptr<CCSONNXPredictor> from_ckpt(
      const std::string& model_name, const std::optional<std::filesystem::path>& ckpt_file = std::nullopt,
      const std::string& device = "auto", const OnnxSessionOptions& session_options = {});

  std::vector<float> predict(std::span<const std::string> modified_sequences,
                             std::span<const std::int64_t> precursor_charges) const override;
  // One session run on encoded rows with their scaled charges.
  std::vector<float> predict_encoded(const EncodedBatch& tokens, std::span<const float> scaled_charges) const;

  const OnnxSession& session() const noexcept { return *session_; }
  float charge_factor() const noexcept { return charge_factor_; }
  bool group_by_length() const noexcept { return group_by_length_; }

 private:
  std::shared_ptr<const OnnxSession> session_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  float charge_factor_;
  bool group_by_length_;
};

}  // namespace karvost::spectro
