#pragma once
// Fragment networks that take their inputs as one batch mapping (see
// TensorBatch): "aa_encodings" and "collision_energies" and
// "precursor_charges" required, "mod_encodings" and "sequence_masks"
// optional. Output: B x fragment types x losses x charges x (L - 3).
//
// The ensembles hold their members through this interface, so a member of
// any kind receives the same mapping; the two networks of the fragment
// model types "deep_cnn" and "bilstm" offer it beside their positional
// forward.
#include <cstdint>
#include <utility>
#include <vector>

#include <torch/torch.h>

#include "spectro/common/network_blocks.h"

namespace karvost::spectro {

class BatchFragmentNetwork {
 public:
  virtual ~BatchFragmentNetwork() = default;
  virtual torch::Tensor forward(const TensorBatch& batch) = 0;
};

// The settings that every fragment network of the family shares; the
// ensembles pass them on to their members.
struct FragmentFamilyOptions {
  std::int64_t vocab_size = 28;
  std::int64_t embedding_dim = 128;
  double dropout = 0.3;
  std::int64_t mod_encoding_dim = 109;
  std::int64_t n_frag_types = 2;
  std::int64_t n_loss_types = 3;
  std::int64_t max_charge = 3;
  std::int64_t max_precursor_charge = 6;
  std::int64_t max_seq_length = 100;
};

// The fragment head settings of a family network: its dropout, fragment
// types, losses and charges, with the given hidden widths.
inline FragmentPredictionHeadOptions fragment_head_options(const FragmentFamilyOptions& o,
                                                           std::vector<std::int64_t> hidden) {
  FragmentPredictionHeadOptions h;
  h.hidden_dims = std::move(hidden);
  h.dropout = o.dropout;
  h.n_frag_types = o.n_frag_types;
  h.n_loss_types = o.n_loss_types;
  h.max_charge = o.max_charge;
  h.max_precursor_charge = o.max_precursor_charge;
  return h;
}

}  // namespace karvost::spectro
