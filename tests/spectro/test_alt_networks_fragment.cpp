// The convolutional, recurrent, attention, hybrid and ensemble fragment
// networks: weight layout, strict loading, output shape, output masking,
// and the construction-time refusals of settings that cannot work.
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "alt_network_golden.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "network_fixtures.h"
#include "spectro/common/torch_checkpoint.h"
#include "spectro/fragments/fragment_attention_networks.h"
#include "spectro/fragments/fragment_bilstm.h"
#include "spectro/fragments/fragment_deep_cnn.h"
#include "spectro/fragments/fragment_ensembles.h"
#include "support/temp_dir.h"

namespace karvost::spectro {
namespace {

using namespace testing;  // golden helpers
using torch::indexing::Slice;

// Shared small settings: E 8, one loss, two charges, precursor charges to 3.
template <typename Options>
Options small() {
  // Sets only fields that every options struct used with this helper has; one without them does
  // not compile. All other fields keep the defaults of their struct, and the golden layouts below
  // rely on those too.
  Options o;
  o.embedding_dim = 8;
  o.n_loss_types = 1;
  o.max_charge = 2;
  // Gives charge tables of 4 rows, for charges 0 to 3, and lets the precursor charge 9 in
  // make_batch exceed the table.
  o.max_precursor_charge = 3;
  return o;
}

// One network seen two ways: module owns it and serves weights and loading, net is a plain pointer
// to the same object for the batch call. The pointer is valid only while module, or another owner,
// is alive.
struct Built {
  std::shared_ptr<torch::nn::Module> module;
  BatchFragmentNetwork* net;
};
template <typename Holder>
Built built(Holder h) {
  // The conversion of p.get() needs the implementation class to derive from BatchFragmentNetwork
  // as well as from Module; a network without that base does not compile here.
  auto p = h.ptr();
  return {p, p.get()};
}

// What is demanded of output positions past a row's length. WhenGiven: zero if the batch carries
// sequence_masks, not all zero otherwise. Always: zero even without the masks, so the lengths must
// come from the other inputs. Unbounded: neither the zeros nor the 0 to 1 range is checked.
enum class MaskRule { WhenGiven, Always, Unbounded };

// One row of the parameterised suite. make is a function and not a network because a single test
// builds up to three independent instances; golden gives the expected layout on demand. The name
// becomes part of the test name, so it must be unique and use only letters, digits and
// underscores.
struct FragmentCase {
  std::string name;
  std::function<Built()> make;
  std::function<Shapes()> golden;
  MaskRule rule;
};

// Stem of the five single networks of the hybrid family: E 8.
void add_input_stage(Shapes& s) {
  add_embedding(s, "aa_embedding", 28, 8);
  add_linear(s, "mod_projection", 8, 109);
  add_norm(s, "input_layer_norm", 8);
}

// FragmentDeepCNN layout with E, W filters, blocks, kernel, heads (f, n, c).
Shapes deep_cnn_golden(std::int64_t e, std::int64_t w, std::int64_t blocks, std::int64_t k, std::int64_t f,
                       std::int64_t n, std::int64_t c, std::int64_t mpc) {
  Shapes s;
  add_embedding(s, "aa_embedding", 28, e);
  add_linear(s, "mod_projection", e, 109);
  add_linear(s, "ce_projection", e, 1);
  // One row for each charge from 0 to mpc, hence the extra row.
  add_embedding(s, "charge_embedding", mpc + 1, e);
  add_conv(s, "input_projection", w, e, 1);
  for (std::int64_t i = 0; i < blocks; ++i) {
    const auto b = "conv_blocks." + std::to_string(i);
    // The weights sit at indices 0, 1, 4 and 5 of each block; the entries between them have none
    // and so do not appear in the layout.
    add_conv(s, b + ".0", w, w, k);
    add_bn(s, b + ".1", w);
    add_conv(s, b + ".4", w, w, k);
    add_bn(s, b + ".5", w);
  }
  // A kernel of 4 without padding turns L positions into L - 3, which is the output width the
  // loading test expects.
  add_conv(s, "dim_reducer", w, w, 4);
  for (const auto& key : head_keys(f, n, c)) {
    // Each head narrows to half the filters and then to one value per position: 6 filters give 6
    // -> 3 -> 1. Kernel 1 keeps the positions apart.
    add_conv(s, "fragment_predictors." + key + ".0", w / 2, w, 1);
    add_conv(s, "fragment_predictors." + key + ".3", 1, w / 2, 1);
  }
  return s;
}

// FragmentBiLSTM layout: E, H, layers, attention, heads.
Shapes bilstm_golden(std::int64_t e, std::int64_t h, std::int64_t layers, const std::string& attention,
                     std::int64_t heads_n, std::int64_t c, std::int64_t mpc) {
  Shapes s;
  add_embedding(s, "embedding.aa_embedding", 28, e);
  add_linear(s, "embedding.mod_projection", e, 109);
  add_norm(s, "embedding.layer_norm", e);
  // The last argument is the number of gates that scales the rows of the recurrent weights: 4 for
  // an LSTM, 3 for a GRU.
  add_rnn(s, "encoder.lstm", e, h, layers, 4);
  if (attention == "bahdanau" || attention == "both") {
    // The attention reads 2 * h features because the encoder joins both directions. The last
    // argument, false, says that these three layers have no bias.
    add_linear(s, "bahdanau_attention.W_h", 256, 2 * h, false);
    add_linear(s, "bahdanau_attention.W_s", 256, 2 * h, false);
    add_linear(s, "bahdanau_attention.v", 1, 256, false);
  }
  if (attention == "multihead" || attention == "both") add_mha(s, "self_attention", 2 * h);
  // With "both" the two attention results are joined, which doubles the head input: for h = 4 it
  // is 16 features in place of 8, before the head adds its charge and energy features.
  add_fragment_head(s, "fragment_head", attention == "both" ? 4 * h : 2 * h, {256, 128}, 2, heads_n, c, mpc);
  return s;
}

Shapes transformer_simple_golden(std::int64_t d, std::int64_t ff, std::int64_t layers, std::int64_t max_seq) {
  Shapes s;
  add_embedding(s, "aa_embedding", 28, d);
  add_linear(s, "mod_projection", d, 109);
  add_norm(s, "layer_norm", d);
  // The table has two rows more than the configured maximum length: 22 for a maximum of 20.
  add_embedding(s, "pos_embedding", max_seq + 2, d);
  add_encoder_layers(s, "transformer_encoder", d, ff, layers);
  // The hidden widths shrink with the model: d = 8 gives 4 and 2. The last four arguments are
  // fragment types, losses, fragment charges and the highest precursor charge of the small
  // settings.
  add_fragment_head(s, "fragment_head", d, {d / 2, d / 4}, 2, 1, 2, 3);
  return s;
}

Shapes transformer_golden(std::int64_t d, std::int64_t ff, std::int64_t layers, std::int64_t max_seq, bool global) {
  Shapes s;
  add_embedding(s, "aa_embedding", 28, d);
  add_embedding(s, "position_embedding", max_seq + 2, d);
  add_linear(s, "mod_projection", d, 109);
  add_linear(s, "ce_projection", d, 1);
  // Four rows for precursor charges 0 to 3, fixed here because each caller uses the small
  // settings.
  add_embedding(s, "charge_embedding", 4, d);
  add_norm(s, "layer_norm", d);
  add_encoder_layers(s, "transformer", d, ff, layers);
  add_conv(s, "dim_reducer", d, d, 4);
  add_linear_heads(s, "fragment_predictors", d, d / 2, 2, 1, 2);
  // The variant with global context differs from the plain one by this single learned vector; the
  // rest of the layout is shared.
  if (global) s["global_token"] = {1, 1, d};
  return s;
}

// Pairs each network with a layout worked out by hand. The lambdas capture their options by value,
// since they run long after the block that filled the options has ended. Whoever changes a default
// size in an options struct must expect a golden layout here to change with it.
std::vector<FragmentCase> fragment_cases() {
  std::vector<FragmentCase> cases;
  {
    auto o = small<FragmentDeepCNNOptions>();
    o.num_filters = 6;
    o.num_blocks = 2;
    cases.push_back({"FragmentDeepCNN", [o] { return built(FragmentDeepCNN(o)); },
                     [] { return deep_cnn_golden(8, 6, 2, 3, 2, 1, 2, 3); }, MaskRule::Always});
  }
  // Covers pooled attention, both kinds joined, and no attention. The setting is part of the case
  // name, which keeps the three names distinct.
  for (const std::string attention : {"bahdanau", "both", "none"}) {
    auto o = small<FragmentBiLSTMOptions>();
    o.hidden_dim = 4;
    o.n_layers = 1;
    // Two heads must divide the attention width, here 2 x hidden 4 = 8, so each head gets 4
    // features.
    o.n_attention_heads = 2;
    o.attention_type = attention;
    cases.push_back({"FragmentBiLSTM_" + attention, [o] { return built(FragmentBiLSTM(o)); },
                     [attention] { return bilstm_golden(8, 4, 1, attention, 1, 2, 3); }, MaskRule::Always});
  }
  {
    auto o = small<FragmentAttentionCNNOptions>();
    o.n_filters = 4;
    o.kernel_sizes = {3, 5};
    o.n_attention_heads = 2;
    o.n_attention_layers = 1;
    cases.push_back({"FragmentAttentionCNN", [o] { return built(FragmentAttentionCNN(o)); },
                     [] {
                       Shapes s;
                       add_embedding(s, "aa_embedding", 28, 8);
                       add_linear(s, "mod_projection", 8, 109);
                       add_norm(s, "input_layer_norm", 8);
                       add_conv(s, "convs.0", 4, 8, 3);
                       add_conv(s, "convs.1", 4, 8, 5);
                       add_bn(s, "batch_norms.0", 4);
                       add_bn(s, "batch_norms.1", 4);
                       // The input of 8 is 2 kernel sizes x 4 filters, projected back to the
                       // embedding width of 8.
                       add_linear(s, "cnn_projection", 8, 8);
                       add_mha(s, "attention_layers.0", 8);
                       add_fragment_head(s, "fragment_head", 8, {256, 128}, 2, 1, 2, 3);
                       return s;
                     },
                     MaskRule::Always});
  }
  {
    auto o = small<FragmentTransformerSimpleOptions>();
    o.d_model = 8;
    o.n_heads = 2;
    o.n_layers = 1;
    o.dim_ff = 16;
    // The batches are 10 positions wide, so a table for 20 is long enough; a separate test below
    // covers the refusal of wider ones.
    o.max_seq_length = 20;
    cases.push_back({"FragmentTransformerSimple", [o] { return built(FragmentTransformerSimple(o)); },
                     [] { return transformer_simple_golden(8, 16, 1, 20); }, MaskRule::WhenGiven});
  }
  {
    auto o = small<FragmentCNNOptions>();
    o.num_filters = 4;
    o.kernel_sizes = {3, 5};
    cases.push_back({"FragmentCNN", [o] { return built(FragmentCNN(o)); },
                     [] {
                       Shapes s;
                       add_embedding(s, "aa_embedding", 28, 8);
                       add_linear(s, "mod_projection", 8, 109);
                       add_linear(s, "ce_projection", 8, 1);
                       add_embedding(s, "charge_embedding", 4, 8);
                       add_conv(s, "conv_layers.0", 4, 8, 3);
                       add_conv(s, "conv_layers.1", 4, 8, 5);
                       // The 8 channels are the joined outputs of the two convolutions, 2 x 4
                       // filters; the heads then narrow them to 4.
                       add_conv(s, "dim_reducer", 8, 8, 4);
                       add_linear_heads(s, "fragment_predictors", 8, 4, 2, 1, 2);
                       return s;
                     },
                     MaskRule::WhenGiven});
  }
  for (bool global : {false, true}) {
    auto o = small<FragmentTransformerOptions>();
    o.d_model = 8;
    o.n_heads = 2;
    o.n_layers = 1;
    o.d_ff = 16;
    o.max_seq_length = 20;
    cases.push_back({global ? "FragmentTransformerWithGlobalContext" : "FragmentTransformer",
                     [o, global] {
                       // Both branches return Built, so one lambda can choose between two
                       // unrelated holder types at run time.
                       return global ? built(FragmentTransformerWithGlobalContext(o)) : built(FragmentTransformer(o));
                     },
                     [global] { return transformer_golden(8, 16, 1, 20, global); }, MaskRule::WhenGiven});
  }
  // The two cases also switch the depth and the attention: the GRU has one layer with attention,
  // the LSTM two layers without it.
  for (const std::string rnn : {"GRU", "LSTM"}) {
    auto o = small<FragmentHybridCNNRNNOptions>();
    o.cnn_filters = 6;
    o.rnn_hidden_dim = 4;
    o.rnn_type = rnn;
    o.rnn_layers = rnn == "GRU" ? 1 : 2;
    o.use_attention = rnn == "GRU";
    cases.push_back({"FragmentHybridCNNRNN_" + rnn, [o] { return built(FragmentHybridCNNRNN(o)); },
                     [rnn] {
                       Shapes s;
                       add_input_stage(s);
                       add_conv(s, "conv1", 6, 8, 3);
                       add_bn(s, "bn1", 6);
                       add_conv(s, "conv2", 6, 6, 3);
                       add_bn(s, "bn2", 6);
                       add_rnn(s, "rnn", 6, 4, rnn == "GRU" ? 1 : 2, rnn == "GRU" ? 3 : 4);
                       // The attention scores 8 features, 2 directions x hidden 4. The LSTM case
                       // has no such entry, so a module registered without being wanted would be
                       // noticed.
                       if (rnn == "GRU") add_linear(s, "attention.attention_weights", 1, 8);
                       add_fragment_head(s, "fragment_head", 8, {256, 128}, 2, 1, 2, 3);
                       return s;
                     },
                     MaskRule::WhenGiven});
  }
  {
    auto o = small<FragmentParallelCNNRNNOptions>();
    o.cnn_filters = 3;
    o.cnn_kernel_sizes = {3, 5};
    o.rnn_hidden_dim = 2;
    o.rnn_layers = 1;
    cases.push_back({"FragmentParallelCNNRNN", [o] { return built(FragmentParallelCNNRNN(o)); },
                     [] {
                       Shapes s;
                       add_input_stage(s);
                       add_conv(s, "cnn_convs.0", 3, 8, 3);
                       add_conv(s, "cnn_convs.1", 3, 8, 5);
                       add_bn(s, "cnn_bns.0", 3);
                       add_bn(s, "cnn_bns.1", 3);
                       // The recurrent branch reads the 8 embedding features directly and not the
                       // output of the convolutions: the branches run side by side.
                       add_rnn(s, "rnn", 8, 2, 1, 3);
                       // The head input joins both branches: 3 filters x 2 kernel sizes + 2
                       // directions x hidden 2 = 10 features.
                       add_fragment_head(s, "fragment_head", 3 * 2 + 4, {256, 128}, 2, 1, 2, 3);
                       return s;
                     },
                     MaskRule::WhenGiven});
  }
  {
    auto o = small<FragmentMultiScaleCNNOptions>();
    o.num_filters = 3;
    o.kernel_sizes = {3, 5};
    cases.push_back({"FragmentMultiScaleCNN", [o] { return built(FragmentMultiScaleCNN(o)); },
                     [] {
                       Shapes s;
                       add_input_stage(s);
                       for (std::int64_t i = 0; i < 2; ++i) {
                         const auto b = "scale_branches." + std::to_string(i);
                         // Each branch keeps its own kernel size in both of its convolutions.
                         const std::int64_t k = i == 0 ? 3 : 5;
                         add_conv(s, b + ".0", 3, 8, k);
                         add_bn(s, b + ".1", 3);
                         add_conv(s, b + ".4", 3, 3, k);
                         add_bn(s, b + ".5", 3);
                       }
                       // Two scales x 3 filters give the 6 head features.
                       add_fragment_head(s, "fragment_head", 6, {256, 128}, 2, 1, 2, 3);
                       return s;
                     },
                     MaskRule::WhenGiven});
  }
  {
    auto o = small<FragmentHierarchicalCNNOptions>();
    o.num_filters = 4;
    o.num_levels = 2;
    cases.push_back({"FragmentHierarchicalCNN", [o] { return built(FragmentHierarchicalCNN(o)); },
                     [] {
                       Shapes s;
                       add_input_stage(s);
                       // Only level 0 reads the 8 embedding features; the next level reads the 4
                       // filters of the one below.
                       add_conv(s, "hierarchical_layers.0.0", 4, 8, 3);
                       add_bn(s, "hierarchical_layers.0.1", 4);
                       add_conv(s, "hierarchical_layers.1.0", 4, 4, 3);
                       add_bn(s, "hierarchical_layers.1.1", 4);
                       // The first hidden width follows the filters (4 / 2 = 2) while the second
                       // stays at 128.
                       add_fragment_head(s, "fragment_head", 4, {2, 128}, 2, 1, 2, 3);
                       return s;
                     },
                     MaskRule::WhenGiven});
  }
  {
    auto o = small<FragmentDilatedCNNOptions>();
    o.num_filters = 4;
    o.num_layers = 3;
    // There are fewer rates than layers on purpose: three layers must still be built. Dilation
    // spreads a kernel without adding weights, so each layer has the same kernel 3 shape whatever
    // its rate.
    o.dilation_rates = {1, 2};
    cases.push_back({"FragmentDilatedCNN", [o] { return built(FragmentDilatedCNN(o)); },
                     [] {
                       Shapes s;
                       add_input_stage(s);
                       add_conv(s, "input_projection", 4, 8, 1);
                       for (int i = 0; i < 3; ++i) {
                         add_conv(s, "dilated_layers." + std::to_string(i) + ".0", 4, 4, 3);
                         add_bn(s, "dilated_layers." + std::to_string(i) + ".1", 4);
                       }
                       add_fragment_head(s, "fragment_head", 4, {2, 128}, 2, 1, 2, 3);
                       return s;
                     },
                     MaskRule::WhenGiven});
  }
  {
    // The members of the model types "deep_cnn" and "bilstm" receive the
    // ensemble's batch mapping like every other member.
    auto o = small<FragmentEnsembleModelOptions>();
    o.n_models = 2;
    o.model_types = {"deep_cnn", "bilstm"};
    cases.push_back({"FragmentEnsembleModel_weighted", [o] { return built(FragmentEnsembleModel(o)); },
                     [] {
                       // Members get the embedding width and output settings of the ensemble, but
                       // their inner sizes stay at 256 filters and 4 blocks, or hidden size 256
                       // and 2 layers. That makes them much larger than the small single networks
                       // above.
                       Shapes s = with_prefix(deep_cnn_golden(8, 256, 4, 3, 2, 1, 2, 3), "models.0.");
                       merge(s, with_prefix(bilstm_golden(8, 256, 2, "bahdanau", 1, 2, 3), "models.1."));
                       // One scalar per member, stored beside the members and therefore part of
                       // the checkpoint.
                       s["ensemble_weights"] = {2};
                       return s;
                     },
                     MaskRule::Always});
  }
  {
    auto o = small<FragmentEnsembleModelOptions>();
    o.n_models = 2;
    o.ensemble_method = "stacked";
    // A single kind for two members: the list repeats, so both become transformers.
    o.model_types = {"transformer_simple"};
    cases.push_back({"FragmentEnsembleModel_stacked", [o] { return built(FragmentEnsembleModel(o)); },
                     [] {
                       Shapes s;
                       for (int i = 0; i < 2; ++i)
                         merge(s, with_prefix(transformer_simple_golden(8, 1024, 6, 100), "models." + std::to_string(i) + "."));
                       add_linear(s, "stacking_layer.0", 256, 2 * 4);  // members x heads
                       add_linear(s, "stacking_layer.3", 128, 256);
                       // One output per head: 2 fragment types x 1 loss x 2 charges = 4. The input
                       // of the first layer holds these 4 values for each of the two members.
                       add_linear(s, "stacking_layer.6", 4, 128);
                       return s;
                     },
                     MaskRule::Unbounded});
  }
  {
    auto o = small<FragmentDynamicEnsembleModelOptions>();
    o.num_models = 2;
    o.model_types = {"transformer"};
    cases.push_back({"FragmentDynamicEnsembleModel", [o] { return built(FragmentDynamicEnsembleModel(o)); },
                     [] {
                       Shapes s;
                       for (int i = 0; i < 2; ++i)
                         merge(s, with_prefix(transformer_golden(8, 2048, 6, 100, false), "models." + std::to_string(i) + "."));
                       add_linear(s, "gating_network.0", 64, 8 + 5);
                       add_linear(s, "gating_network.3", 64, 64);
                       // The gate ends in one value per member, here 2.
                       add_linear(s, "gating_network.6", 2, 64);
                       // The gate has its own residue embedding, separate from those inside the
                       // members.
                       add_embedding(s, "aa_embedding", 28, 8);
                       return s;
                     },
                     MaskRule::WhenGiven});
  }
  {
    // This ensemble adds no weights of its own: the layout is just the two prefixed members.
    auto o = small<FragmentBootstrapEnsembleModelOptions>();
    o.num_models = 2;
    o.model_type = "transformer";
    cases.push_back({"FragmentBootstrapEnsembleModel", [o] { return built(FragmentBootstrapEnsembleModel(o)); },
                     [] {
                       Shapes s;
                       for (int i = 0; i < 2; ++i)
                         merge(s, with_prefix(transformer_golden(8, 2048, 6, 100, false), "models." + std::to_string(i) + "."));
                       return s;
                     },
                     MaskRule::WhenGiven});
  }
  return cases;
}

// Covers a row without padding, one that ends inside the 7 output positions with a single position
// left over (6), and a shorter one with three left over (4, 5, 6).
const std::vector<std::int64_t> LENGTHS = {10, 6, 4};  // true mask positions per row
constexpr std::int64_t WIDTH = 10;

// Codes 27, residues, 27 on each row's true positions, 0 beyond; small
// modification counts on the true positions.
TensorBatch make_batch(std::uint64_t seed, bool with_masks = true) {
  // Seeding first and drawing in a fixed order makes equal seeds give equal inputs. The mask flag
  // uses no random numbers, so a batch with masks and one without differ only in that entry.
  torch::manual_seed(seed);
  const auto b = static_cast<std::int64_t>(LENGTHS.size());
  auto aa = torch::zeros({b, WIDTH}, torch::kLong);
  auto mask = torch::zeros({b, WIDTH}, torch::kBool);
  for (std::int64_t i = 0; i < b; ++i) {
    const auto n = LENGTHS[static_cast<std::size_t>(i)];
    // The upper bound of randint is exclusive, so residues are 1 to 26 and collide neither with
    // the end code 27 nor with the padding code 0.
    aa.index_put_({i, Slice(0, n)}, torch::randint(1, 27, {n}, torch::kLong));
    aa.index_put_({i, 0}, 27);
    aa.index_put_({i, n - 1}, 27);
    mask.index_put_({i, Slice(0, n)}, true);
  }
  // Multiplying by the mask leaves no modification on padding, and the factor 0.5 keeps the values
  // below 0.5.
  auto mods = torch::rand({b, WIDTH, 109}) * mask.unsqueeze(-1).to(torch::kFloat32) * 0.5;
  // The precursor charges 2, 3, 9 include one above the small maximum of 3, so the networks must
  // cope with a charge outside their table.
  TensorBatch batch = {{"aa_encodings", aa},
                       {"mod_encodings", mods},
                       {"precursor_charges", torch::tensor({2, 3, 9}, torch::kLong)},
                       {"collision_energies", torch::tensor({25.0f, 30.0f, 28.0f})}};
  // Leaves the key out altogether in place of storing an undefined tensor.
  if (with_masks) batch["sequence_masks"] = mask;
  return batch;
}

// Switches gradients off for the one call. It does not change the training mode, so the caller
// must have put the network in eval mode before.
torch::Tensor run(BatchFragmentNetwork& net, const TensorBatch& batch) {
  inference_mode guard;
  return net.forward(batch);
}

// True when every output position p >= the row's mask length is exactly 0.
bool padded_positions_zero(const torch::Tensor& out) {
  for (std::size_t r = 0; r < LENGTHS.size(); ++r) {
    // The output is narrower than the mask, 7 against 10, so the start is capped. For the row of
    // length 10 the slice from 7 is empty, and all() of an empty tensor is true, so a row without
    // padding passes.
    const auto from = std::min<std::int64_t>(LENGTHS[r], out.size(4));
    if (!out[static_cast<std::int64_t>(r)].index({"...", Slice(from)}).eq(0).all().item<bool>()) return false;
  }
  return true;
}

class FragmentFamilyTest : public ::testing::TestWithParam<FragmentCase> {};

TEST_P(FragmentFamilyTest, WeightNamesAndShapesFollowTheMemberTables) {
  // A golden failure here means that existing checkpoints of that network no longer load;
  // adjusting the layout is right only if the stored format is meant to change.
  auto net = GetParam().make();
  EXPECT_EQ(shapes_of(*net.module), GetParam().golden());
}

TEST_P(FragmentFamilyTest, StrictLoadShapeAndMasking) {
  // Declared first and so destroyed last, after everything that reads the checkpoint in it.
  karvost::testing::TempDir dir;
  auto source = GetParam().make();
  randomize(*source.module, 17, 0.08);
  // Without eval mode, dropout would be random and batch normalisation would use the current batch
  // in place of its stored statistics.
  source.module->eval();
  auto path = write_checkpoint(dir.path(), "net", {{"note", "test"}}, *source.module);
  auto [config, weights] = load_config_and_state_dict(path);
  // A new instance starts from its own initial weights, so it can match the source only through
  // what was read from the file.
  auto loaded = GetParam().make();
  // eval() is not called on the loaded network here, so the comparison with the source also
  // depends on this call leaving it in eval mode.
  initialize_model_weights(*loaded.module, weights, "cpu");

  const auto batch = make_batch(5);
  auto out = run(*loaded.net, batch);
  // 3 rows, 2 fragment types, 1 loss, 2 charges and 10 - 3 = 7 positions.
  ASSERT_EQ(out.sizes(), (std::vector<std::int64_t>{3, 2, 1, 2, WIDTH - 3}));
  EXPECT_LT(max_abs_diff(out, run(*source.net, batch)), 1e-6);
  EXPECT_TRUE(torch::isfinite(out).all().item<bool>());
  // The test weights must make the output vary, or the comparisons below
  // would hold for any network.
  EXPECT_GT((out[0] - out[0].flatten()[0]).abs().max().item<double>(), 1e-6);

  switch (GetParam().rule) {
    case MaskRule::Always:
      EXPECT_TRUE(padded_positions_zero(out));
      // The same seed gives the same inputs without the mask entry, so the zeros must come from
      // the residue codes or other inputs.
      EXPECT_TRUE(padded_positions_zero(run(*loaded.net, make_batch(5, /*with_masks=*/false))));
      break;
    case MaskRule::WhenGiven:
      EXPECT_TRUE(padded_positions_zero(out));
      // The counter check: without masks some padded position is nonzero, which proves that the
      // zeros above come from the mask and not from the weights.
      EXPECT_FALSE(padded_positions_zero(run(*loaded.net, make_batch(5, /*with_masks=*/false))));
      break;
    case MaskRule::Unbounded:
      break;
  }
  // The stacked output comes from a trained layer over the members and is not held to the range of
  // a single network.
  if (GetParam().rule != MaskRule::Unbounded) {
    EXPECT_TRUE(out.ge(0).all().item<bool>() && out.le(1).all().item<bool>());
  }

  // One missing entry must already fail the load; strict loading may not leave a weight at its
  // initial value unnoticed.
  weights.erase(weights.begin());
  auto incomplete = GetParam().make();
  EXPECT_THROW(load_state_dict(*incomplete.module, weights), std::exception);
}

INSTANTIATE_TEST_SUITE_P(Networks, FragmentFamilyTest, ::testing::ValuesIn(fragment_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(FragmentDeepCNNNetwork, DefaultLayoutAndYamlArguments) {
  FragmentDeepCNN defaults;
  // In order: E 128, 256 filters, 4 blocks, kernel 3, then 2 x 3 x 3 = 18 heads and precursor
  // charges to 6. These defaults apply when a configuration leaves the keys out.
  EXPECT_EQ(shapes_of(*defaults), deep_cnn_golden(128, 256, 4, 3, 2, 3, 3, 6));
  EXPECT_EQ(defaults->fragment_predictors->keys().front(), "frag0_mod0_charge0");
  EXPECT_EQ(defaults->fragment_predictors->keys().back(), "frag1_mod2_charge2");

  // Must be open before from_config runs, as the deprecation message is logged during that call.
  log::CaptureScope capture(log::Level::DEBUG);
  auto net = FragmentDeepCNNImpl::from_config(
      {{"embedding_dim", 8}, {"num_filters", 4}, {"num_blocks", 1}, {"n_loss_types", 3}, {"n_modifications", 5}});
  // Both the old and the new key were given, with 5 and 3; the new one wins. The head count
  // agrees: 2 x 3 losses x 3 charges = 18, where 5 losses would give 30.
  EXPECT_EQ(net->n_loss_types, 3);
  EXPECT_EQ(net->fragment_predictors->size(), 18u);
  EXPECT_TRUE(capture.contains(log::Level::DEBUG, "n_modifications is deprecated, use n_loss_types instead"));
  // Written as try and catch because the exact text is checked, which names both the network and
  // the offending key.
  try {
    FragmentDeepCNNImpl::from_config({{"num_filters", 4}, {"hidden_dim", 3}});
    FAIL() << "a key of another network must be refused";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "FragmentDeepCNN got an unexpected keyword argument 'hidden_dim'");
  }
  // No equal padding on both sides keeps the length with an even kernel: for 4, padding 1 gives L
  // - 1 and padding 2 gives L + 1.
  FragmentDeepCNNOptions even;
  even.kernel_size = 4;
  // The braces matter: with parentheses the statement would declare a new default-built variable
  // called even, and nothing would be thrown.
  EXPECT_THROW(FragmentDeepCNN{even}, ValueError);
}

TEST(FragmentBiLSTMNetwork, HeadWidthsAndYamlArguments) {
  // hidden_dim 256: a head input of 512 + 17 features, 1041 with "both".
  for (const std::string attention : {"bahdanau", "both"}) {
    FragmentBiLSTMOptions o;
    o.attention_type = attention;
    FragmentBiLSTM net(o);
    EXPECT_EQ(shapes_of(*net), bilstm_golden(128, 256, 2, attention, 3, 3, 6)) << attention;
  }
  log::CaptureScope capture(log::Level::DEBUG);
  auto net = FragmentBiLSTMImpl::from_config(
      {{"embedding_dim", 8}, {"hidden_dim", 4}, {"n_layers", 1}, {"n_loss_types", 3}, {"n_modifications", 5}});
  // As in the convolutional network, n_loss_types takes precedence over the deprecated key.
  EXPECT_EQ(net->fragment_head->n_loss_types, 3);
  EXPECT_TRUE(capture.contains(log::Level::DEBUG, "n_modifications is deprecated, use n_loss_types instead"));
  try {
    FragmentBiLSTMImpl::from_config({{"num_filters", 4}});
    FAIL() << "a key of another network must be refused";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "FragmentBiLSTM got an unexpected keyword argument 'num_filters'");
  }
}

// Every position of a sequence reaches the head with the same features, so
// every surviving output position holds the same value.
TEST(FragmentBiLSTMNetwork, BahdanauContextIsTheSameAtEveryPosition) {
  // The attention type is left at its default, the pooled one, which yields a single context per
  // sequence.
  auto o = small<FragmentBiLSTMOptions>();
  o.hidden_dim = 4;
  o.n_layers = 1;
  FragmentBiLSTM net(o);
  randomize(*net, 3, 0.3);
  net->eval();
  auto out = run(*net, make_batch(2));
  for (std::size_t r = 0; r < LENGTHS.size(); ++r) {
    const auto row = out[static_cast<std::int64_t>(r)];
    // The slice end may exceed the 7 output positions and is then cut there, so the rows keep 7, 6
    // and 4 positions.
    const auto kept = row.index({"...", Slice(0, LENGTHS[r])});
    EXPECT_TRUE(torch::allclose(kept, kept.index({"...", Slice(0, 1)}).expand_as(kept), 1e-5, 1e-6)) << "row " << r;
  }
}

TEST(FragmentEnsembles, MembersOfEveryKindReceiveTheBatch) {
  auto o = small<FragmentEnsembleModelOptions>();
  o.n_models = 2;
  o.model_types = {"deep_cnn", "bilstm"};
  o.ensemble_method = "averaged";
  FragmentEnsembleModel ensemble(o);
  randomize(*ensemble, 4, 0.1);
  ensemble->eval();
  const auto batch = make_batch(8);
  inference_mode guard;
  // Reaches the concrete members so that they can be called with separate tensors, past the batch
  // mapping that this test is about.
  auto* deep = dynamic_cast<FragmentDeepCNNImpl*>(ensemble->members[0].module.get());
  auto* lstm = dynamic_cast<FragmentBiLSTMImpl*>(ensemble->members[1].module.get());
  // A failed cast gives null; stopping here keeps the calls below from dereferencing it.
  ASSERT_TRUE(deep && lstm);
  auto positional = [&](FragmentNetwork& n) {
    return n.forward(batch.at("aa_encodings"), batch.at("mod_encodings"), batch.at("precursor_charges"),
                     batch.at("collision_energies"), batch.at("sequence_masks"), {});
  };
  // The averaged method is the plain mean. A member that missed the masks, the charges or another
  // batch entry would move the ensemble away from it.
  auto expected = (positional(*deep) + positional(*lstm)) / 2;
  EXPECT_LT(max_abs_diff(ensemble->forward(batch), expected), 1e-6);
}

TEST(FragmentEnsembles, OneWeightedOrGatedMemberGivesThatMembersOutput) {
  auto e = small<FragmentEnsembleModelOptions>();
  e.n_models = 1;
  e.model_types = {"cnn"};
  // With a single member the normalised weight must be 1 whatever raw value is stored, and the
  // same holds for a gate with one output. The ensembles must then pass the member through
  // unchanged.
  FragmentEnsembleModel weighted(e);
  auto d = small<FragmentDynamicEnsembleModelOptions>();
  d.num_models = 1;
  d.model_types = {"cnn"};
  FragmentDynamicEnsembleModel gated(d);
  const auto batch = make_batch(3);
  randomize(*weighted, 6, 0.1);
  randomize(*gated, 6, 0.1);
  weighted->eval();
  gated->eval();
  EXPECT_LT(max_abs_diff(run(*weighted, batch), run(*weighted->members[0].network, batch)), 1e-6);
  EXPECT_LT(max_abs_diff(run(*gated, batch), run(*gated->members[0].network, batch)), 1e-6);
}

TEST(FragmentEnsembles, KindsCycleAndUnknownSettingsFailAtConstruction) {
  auto o = small<FragmentEnsembleModelOptions>();
  o.n_models = 3;
  o.model_types = {"cnn", "bilstm"};
  o.ensemble_method = "averaged";
  FragmentEnsembleModel cycled(o);
  // Three members over two kinds give cnn, bilstm, cnn: the list starts again at index 2.
  EXPECT_NE(dynamic_cast<FragmentCNNImpl*>(cycled->members[0].module.get()), nullptr);
  EXPECT_NE(dynamic_cast<FragmentBiLSTMImpl*>(cycled->members[1].module.get()), nullptr);
  EXPECT_NE(dynamic_cast<FragmentCNNImpl*>(cycled->members[2].module.get()), nullptr);

  // One setting that must be refused: build has to throw a ValueError whose text equals message
  // exactly; name only labels the failure output.
  struct Refusal {
    std::string name;
    std::function<void()> build;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"unknown method",
       [] {
         auto e = small<FragmentEnsembleModelOptions>();
         e.ensemble_method = "median";
         FragmentEnsembleModel{e};
       },
       "Unknown ensemble method: median"},
      {"unknown kind",
       [] {
         auto e = small<FragmentEnsembleModelOptions>();
         e.model_types = {"cnn", "resnet"};
         FragmentEnsembleModel{e};
       },
       "Unknown model type: resnet"},
      {"kind the gated ensemble does not offer",
       [] {
         // The same kind is accepted by FragmentEnsembleModel above, so the two ensembles keep
         // separate lists of kinds.
         auto d = small<FragmentDynamicEnsembleModelOptions>();
         d.model_types = {"deep_cnn"};
         FragmentDynamicEnsembleModel{d};
       },
       "Unknown model type: deep_cnn"},
      {"unknown recurrent layer",
       [] {
         auto h = small<FragmentHybridCNNRNNOptions>();
         h.rnn_type = "RNN";
         FragmentHybridCNNRNN{h};
       },
       "Unknown RNN type: RNN"},
  };
  for (const auto& r : refusals) {
    try {
      r.build();
      // ADD_FAILURE records the problem and lets the loop go on, where FAIL would leave the test
      // and hide the remaining refusals.
      ADD_FAILURE() << r.name << " was built";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), r.message) << r.name;
    }
  }
}

// "both" would size the head for pooled features that the branches never
// produce; the network refuses it instead of failing at its first call.
TEST(FragmentMultiScale, OnlyPoolingModesThatFeedTheHeadAreBuilt) {
  auto o = small<FragmentMultiScaleCNNOptions>();
  o.num_filters = 3;
  o.kernel_sizes = {3};
  o.pooling_type = "avg";
  FragmentMultiScaleCNN avg(o);
  o.pooling_type = "max";
  FragmentMultiScaleCNN max(o);
  // Pooling has no weights, so a checkpoint cannot tell the two modes apart; the configuration has
  // to name the right one.
  EXPECT_EQ(shapes_of(*avg), shapes_of(*max));
  for (const std::string bad : {"both", "sum"}) {
    o.pooling_type = bad;
    EXPECT_THROW(FragmentMultiScaleCNN{o}, ValueError) << bad;
  }
}

TEST(FragmentBootstrap, SpreadNeedsTwoMembers) {
  auto o = small<FragmentBootstrapEnsembleModelOptions>();
  o.num_models = 1;
  // The spread is the sample standard deviation, which divides by n - 1 and is undefined for one
  // member.
  EXPECT_THROW(FragmentBootstrapEnsembleModel{o}, ValueError);
  o.num_models = 2;
  o.model_type = "cnn";
  FragmentBootstrapEnsembleModel boot(o);
  randomize(*boot, 9, 0.2);
  boot->eval();
  const auto batch = make_batch(4);
  inference_mode guard;
  auto [mean, spread] = boot->predict_with_uncertainty(batch);
  auto a = boot->members[0].network->forward(batch), b = boot->members[1].network->forward(batch);
  EXPECT_LT(max_abs_diff(mean, (a + b) / 2), 1e-6);
  // For two values the sample deviation reduces to |a - b| / sqrt(2). With 0.2 and 0.6 the mean is
  // 0.4, the squared deviations sum to 0.08, the divisor is 1, and the root is about 0.283, equal
  // to 0.4 / 1.414.
  EXPECT_LT(max_abs_diff(spread, (a - b).abs() / std::sqrt(2.0)), 1e-6);
  // The ordinary call must agree with the mean of the uncertainty call, so callers can use either.
  EXPECT_LT(max_abs_diff(boot->forward(batch), mean), 1e-7);
}

TEST(FragmentTransformers, AWiderBatchThanThePositionTableIsRefused) {
  auto o = small<FragmentTransformerOptions>();
  o.d_model = 8;
  o.n_heads = 2;
  o.n_layers = 1;
  o.d_ff = 16;
  o.max_seq_length = 6;  // 8 table positions
  FragmentTransformer net(o);
  net->eval();
  // Ten positions against a table of 8: refused with a clear error type in place of an index
  // failure inside the embedding.
  EXPECT_THROW(run(*net, make_batch(1)), ValueError);  // width 10
  // Six positions fit the table, so this failure comes from the entries absent from the batch,
  // which holds only the residue codes.
  EXPECT_THROW(run(*net, TensorBatch{{"aa_encodings", torch::ones({1, 6}, torch::kLong)}}), KeyError);
}

}  // namespace
}  // namespace karvost::spectro
