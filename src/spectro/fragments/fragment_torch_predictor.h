#pragma once
// The LibTorch back end of FragmentPredictor.
//
// It tokenizes a call, runs the fragment network once per group of equal
// encoded length, scales each precursor's grid by the largest value of its
// own fragment positions and hands the grids to the SparseFragmentConverter.
//
// Model types and their checkpoints (in the folder "fragments" of the
// checkpoint folder unless a path is given):
//   "generic"      FragmentBert, legacy tokens, loss "noloss", charges 1-2,
//                  y plane reversed, instrument input; "generic.st" for every
//                  instrument class.
//   "generic_mod", "deep_cnn", "bilstm"
//                  the network of fragment_model_table() built from every
//                  YAML key but `model_name`; tokens with terminal code 27;
//                  the first `n_loss_types` of LOSS_TYPES, charges 1 to
//                  `max_charge`; no instrument input; one file per
//                  instrument class, ThermoTOF "<prefix>_astral.st" and QE
//                  "<prefix>_oe480.st" (prefix "deep_cnn_small",
//                  "generic_mod", "bilstm_small"); the checkpoint path names
//                  the folder that holds them.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/array.h"
#include "spectro/predictors.h"
#include "spectro/tokenizers/tokenizer.h"
#include "spectro/utils/sparse_fragments.h"

namespace karvost::spectro {

// The network interface (spectro/fragments/fragment_network.h); only its
// name is needed here, so that users of the predictor need no
// tensor-library header.
class FragmentNetwork;

class FragmentTorchPredictor : public FragmentPredictor {
 public:
  // `instrument`: an instrument class or any key of INSTRUMENT_MAP (a
  // KeyError otherwise). The network must be loaded, in evaluation mode and
  // on `device`.
  FragmentTorchPredictor(std::shared_ptr<FragmentNetwork> model, std::string device,
                         std::shared_ptr<const Tokenizer> tokenizer,
                         SparseFragmentConverter sparse_fragment_converter, std::string instrument,
                         bool group_by_length = false, bool include_instrument_input = false);

  // Model name -> default checkpoint: "generic" the file "generic.st", the
  // other three the folder "fragments" itself (the file then follows from
  // the instrument class). Under checkpoint_folder(), read at call time.
  static std::filesystem::path default_ckpt(const std::string& model_name);

  // The checkpoint file of a per-instrument model type for an instrument
  // (class or INSTRUMENT_MAP key) in `folder`. KeyError naming the class
  // when the model type has no checkpoint for it (only ThermoTOF and QE
  // have one).
  static std::filesystem::path instrument_ckpt(const std::string& model_name,
                                               const std::filesystem::path& folder,
                                               const std::string& instrument);

  // ValueError "Unsupported model_name: {model_name}" for a name other than
  // "generic", "deep_cnn", "generic_mod" and "bilstm", before any file is
  // read. Device absent means "auto".
  static std::unique_ptr<FragmentTorchPredictor> from_ckpt(
      const std::string& model_name, const std::optional<std::filesystem::path>& ckpt_file = std::nullopt,
      const std::optional<std::string>& device = std::nullopt, const std::string& instrument = "QE",
      bool torch_compile = false);

  std::vector<SparseFragments> predict(std::span<const std::string> modified_sequences,
                                       std::span<const std::int64_t> precursor_charges,
                                       const CollisionEnergies& collision_energies) const override;

  // One network call on the tokens of one group, with one charge and one
  // energy per row and the number of fragment positions each row owns
  // (residues - 1). Returns the grid B x 2 x losses x charges x (L - 3),
  // each row divided by the largest value of its own positions (at least
  // 1e-06) with negative values set to 0.
  NDArray<float> predict_grid(const EncodedBatch& tokens, std::span<const std::int64_t> charges,
                              std::span<const float> energies,
                              std::span<const std::int64_t> own_positions) const;

  const std::string& device() const noexcept { return device_; }
  const std::string& instrument() const noexcept { return instrument_; }
  std::int64_t instrument_index() const noexcept { return instrument_index_; }
  bool group_by_length() const noexcept { return group_by_length_; }
  bool include_instrument_input() const noexcept { return include_instrument_input_; }
  const SparseFragmentConverter& sparse_fragment_converter() const noexcept { return converter_; }
  const Tokenizer& tokenizer() const noexcept { return *tokenizer_; }
  FragmentNetwork& model() const noexcept { return *model_; }

 private:
  std::shared_ptr<FragmentNetwork> model_;
  std::string device_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  SparseFragmentConverter converter_;
  std::string instrument_;
  bool group_by_length_;
  bool include_instrument_input_;
  std::int64_t instrument_index_;
};

// Position in INSTRUMENTS of the class that INSTRUMENT_MAP gives for an
// instrument text; KeyError for a text the map lacks.
std::int64_t instrument_index_of(const std::string& instrument);

}  // namespace karvost::spectro
