/*
 * Maps batches of residue codes to one value per sequence by embedding, dilated residual blocks,
 * pooling and a linear output. The two networks share the block helpers and differ in the
 * embedding, which reads codes alone or codes with modification counts. Each constructor checks
 * the pooling, registers its modules and ends with reset_parameters, which overwrites the weights,
 * so stored weights have to be loaded after construction.
 */
#include "spectro/irt/chronologer.h"

#include "foundation/errors.h"
#include "spectro/common/config_args.h"

namespace karvost::spectro {

namespace {

// Called before any module is built, so a misspelt pooling fails at construction and not at the
// first forward call.
void check_pooling(const std::string& pooling) {
  if (pooling != "flatten" && pooling != "mean" && pooling != "masked_mean")
    throw ValueError("Pooling must be one of flatten, mean, or masked_mean");
}

// Blocks 0 .. n_blocks - 1 with dilations 1 .. n_blocks.
torch::nn::ModuleList make_blocks(std::vector<ResBlock>& blocks, std::int64_t n_blocks,
                                  std::int64_t channels, std::int64_t kernel) {
  torch::nn::ModuleList list;
  // The dilation grows by one per block, which widens the view without more weights: a kernel of 7
  // spans 7 positions at dilation 1 and 6 * 3 + 1 = 19 at dilation 3.
  for (std::int64_t i = 0; i < n_blocks; ++i) {
    blocks.emplace_back(channels, channels, kernel, i + 1);
    // The list and the vector share the same block: the list registers its weights, the vector
    // gives run_blocks a typed forward.
    list->push_back(blocks.back());
  }
  return list;
}

torch::Tensor run_blocks(std::vector<ResBlock>& blocks, torch::Tensor x) {
  for (auto& block : blocks) x = block->forward(x);
  return x;
}

}  // namespace

ChronologerRTImpl::ChronologerRTImpl(const ChronologerRTOptions& o)
    : pooling(o.pooling), max_seq_length(o.max_seq_length) {
  check_pooling(pooling);
  seq_embed = register_module(
      "seq_embed",
      torch::nn::Embedding(torch::nn::EmbeddingOptions(o.n_states, o.embed_dim).padding_idx(0)));
  resnet_blocks =
      register_module("resnet_blocks", make_blocks(blocks, o.n_blocks, o.embed_dim, o.kernel));
  dropout = register_module("dropout", torch::nn::Dropout(o.drop_rate));
  flatten = register_module("flatten", torch::nn::Flatten());
  // Flattening keeps every position, so the defaults give 64 * 52 = 3328 inputs and tie the
  // network to that width. The mean poolings leave one value per channel, 64 here.
  const auto inputs = pooling == "flatten" ? o.embed_dim * o.max_seq_length : o.embed_dim;
  output = register_module("output", torch::nn::Linear(inputs, 1));
  reset_parameters();
}

std::shared_ptr<ChronologerRTImpl> ChronologerRTImpl::from_config(const nlohmann::ordered_json& kwargs) {
  return network_from_config<ChronologerRTImpl, ChronologerRTOptions>(kwargs, "ChronologerRT");
}

void ChronologerRTImpl::reset_parameters() {
  {
    torch::NoGradGuard no_grad;
    // The draw also covers row 0, which Embedding had set to zeros, so code 0 embeds as a nonzero
    // vector; padding_idx only keeps gradients from changing that row. With 64 columns the
    // standard deviation is 1 / sqrt(64) = 0.125.
    torch::nn::init::kaiming_normal_(seq_embed->weight, 0.0, torch::kFanIn, torch::kLinear);
    torch::nn::init::xavier_normal_(output->weight);
    torch::nn::init::zeros_(output->bias);
  }
  for (auto& block : blocks) block->reset_parameters();
}

torch::Tensor ChronologerRTImpl::forward(const torch::Tensor& aa_encodings,
                                         const torch::Tensor& /*mod_encodings*/) {
  // Taken from the codes before they are embedded, since the vectors no longer show which
  // positions held code 0.
  auto mask = aa_encodings.ne(0);
  // The embedding gives B x L x channels, while the convolutions expect the channels before the
  // positions.
  auto x = seq_embed->forward(aa_encodings).transpose(1, 2);
  x = run_blocks(blocks, x);
  x = apply_pooling(x, mask, pooling, &flatten);
  // Only the last axis is dropped, so a batch of one row still returns a tensor of one element,
  // not a scalar.
  return output->forward(dropout->forward(x)).squeeze(-1);
}

ChronologerModRTImpl::ChronologerModRTImpl(const ChronologerModRTOptions& o)
    : pooling(o.pooling), vec_length(o.vec_length) {
  check_pooling(pooling);
  seq_embed = register_module("seq_embed", AAModEmbedding(o.n_states, o.embed_dim, 0));
  resnet_blocks =
      register_module("resnet_blocks", make_blocks(blocks, o.n_blocks, o.embed_dim, o.kernel));
  dropout = register_module("dropout", torch::nn::Dropout(o.drop_rate));
  flatten = register_module("flatten", torch::nn::Flatten());
  const auto inputs = pooling == "flatten" ? o.embed_dim * o.vec_length : o.embed_dim;
  output = register_module("output", torch::nn::Linear(inputs, 1));
  reset_parameters();
}

std::shared_ptr<ChronologerModRTImpl> ChronologerModRTImpl::from_config(const nlohmann::ordered_json& kwargs) {
  return network_from_config<ChronologerModRTImpl, ChronologerModRTOptions>(kwargs, "ChronologerModRT");
}

void ChronologerModRTImpl::reset_parameters() {
  {
    torch::NoGradGuard no_grad;
    torch::nn::init::kaiming_normal_(seq_embed->embedding->weight, 0.0, torch::kFanIn,
                                     torch::kLinear);
    torch::nn::init::kaiming_normal_(seq_embed->mod_embedding->nn->weight, 0.0, torch::kFanIn,
                                     torch::kLinear);
    torch::nn::init::xavier_normal_(output->weight);
    torch::nn::init::zeros_(output->bias);
  }
  for (auto& block : blocks) block->reset_parameters();
}

torch::Tensor ChronologerModRTImpl::forward(const torch::Tensor& aa_encodings,
                                            const torch::Tensor& mod_encodings) {
  // The shared interface lets the counts be undefined for networks that read codes only, so this
  // network has to check for itself.
  if (!mod_encodings.defined()) throw ValueError("ChronologerModRT needs mod_encodings");
  auto mask = aa_encodings.ne(0);
  auto x = seq_embed->forward(aa_encodings, mod_encodings).transpose(1, 2);
  x = run_blocks(blocks, x);
  x = apply_pooling(x, mask, pooling, &flatten);
  return output->forward(dropout->forward(x)).squeeze(-1);
}

}  // namespace karvost::spectro
