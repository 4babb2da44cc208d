#pragma once
// The forward contract of every fragment-intensity network, and the table of
// the networks that are built from every key of a checkpoint's YAML.
//
// Inputs, for B sequences of encoded width L:
//   aa_encodings        int64   B x L
//   mod_encodings       float32 B x L x 109
//   precursor_charges   int64   B
//   collision_energies  float32 B (the normalised collision energy, unscaled)
//   sequence_masks      bool    B x L
//   instrument_indices  int64   B, or an undefined tensor when absent
// Output: float32 B x fragment types x losses x fragment charges x (L - 3).
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <torch/torch.h>

namespace karvost::spectro {

class FragmentNetwork : public torch::nn::Module {
 public:
  virtual torch::Tensor forward(const torch::Tensor& aa_encodings,
                                const torch::Tensor& mod_encodings,
                                const torch::Tensor& precursor_charges,
                                const torch::Tensor& collision_energies,
                                const torch::Tensor& sequence_masks,
                                const torch::Tensor& instrument_indices) = 0;
};

// Builds a network from the YAML mapping without `model_name`; every key is
// a named constructor argument and an unknown key is a TypeError.
using FragmentNetworkBuilder =
    std::function<std::shared_ptr<FragmentNetwork>(const nlohmann::ordered_json& kwargs)>;

// Model name -> builder, for "generic_mod", "deep_cnn" and "bilstm", each
// building its network. Other names have no entry; the predictor refuses
// them (ValueError "Unsupported model_name: ...") before it looks here.
const std::map<std::string, FragmentNetworkBuilder>& fragment_model_table();

}  // namespace karvost::spectro
