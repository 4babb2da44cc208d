/*
 * Builds LibTorch networks that turn encoded peptide rows into one retention-time value per row.
 * Constructors register layers under the names a checkpoint uses, and keep typed handles beside a
 * ModuleList where forward has to call its entries. In forward, codes and modification counts are
 * embedded to B x L x E, pass through convolutions, attention or recurrent layers, are pooled over
 * positions to one vector per row, and a linear head reduces that vector to one number. A mask
 * travels along so that padding can be zeroed or left out of the pooling. Convolutions want
 * channels before positions and the other layers want them last, which explains the transposes.
 * The functions at the end build the same networks from named JSON arguments.
 */
#include "spectro/irt/rt_alt_networks.h"

#include <functional>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "spectro/common/config_args.h"

namespace karvost::spectro {

namespace {

// linear F -> 512, ReLU, dropout, linear 512 -> 256, ReLU, dropout, linear 256 -> 1.
torch::nn::Sequential wide_head(std::int64_t f, double dropout) {
  // Sequential numbers its children by position, counting the ReLU and dropout entries too, so the
  // linear layers sit at 0, 3 and 6. Adding or removing an entry renames the later weights and
  // existing checkpoints stop matching.
  return torch::nn::Sequential(torch::nn::Linear(f, 512), torch::nn::ReLU(), torch::nn::Dropout(dropout),
                               torch::nn::Linear(512, 256), torch::nn::ReLU(), torch::nn::Dropout(dropout),
                               torch::nn::Linear(256, 1));
}

// linear F -> F / 2, ReLU, dropout, linear F / 2 -> 128, ReLU, dropout, linear 128 -> 1.
torch::nn::Sequential narrowing_head(std::int64_t f, double dropout) {
  // The half width is an integer division used the same way in both layers, so they agree for odd
  // widths too: 256 gives 256 -> 128 -> 128 -> 1, and 257 gives 257 -> 128 -> 128 -> 1. A width of
  // at least 2 is needed, since 1 / 2 is 0.
  return torch::nn::Sequential(torch::nn::Linear(f, f / 2), torch::nn::ReLU(), torch::nn::Dropout(dropout),
                               torch::nn::Linear(f / 2, 128), torch::nn::ReLU(), torch::nn::Dropout(dropout),
                               torch::nn::Linear(128, 1));
}

// Takes B x L x F and averages over the full width L, not over the unmasked positions. Zeroed
// padding therefore counts in the divisor: a row with 10 real positions in a width of 40 gives a
// quarter of its masked mean, and the same sequence padded wider gives a smaller average.
torch::Tensor average_positions(torch::nn::AdaptiveAvgPool1d& pool, const torch::Tensor& x) {
  return pool->forward(x.transpose(1, 2)).squeeze(-1);  // B x F
}

}  // namespace

// ---------------------------------------------------------------------------

RegressionHeadImpl::RegressionHeadImpl(std::int64_t input_dim, std::vector<std::int64_t> hidden_dims, double dropout) {
  // The chain is assembled by carrying the last width in `previous`. Input 128 with hidden widths
  // {512, 256} gives 128 -> 512 -> 256 -> 1, and an empty list leaves a single linear layer from
  // input_dim to 1.
  torch::nn::Sequential seq;
  auto previous = input_dim;
  for (auto h : hidden_dims) {
    seq->push_back(torch::nn::Linear(previous, h));
    seq->push_back(torch::nn::ReLU());
    seq->push_back(torch::nn::Dropout(dropout));
    previous = h;
  }
  seq->push_back(torch::nn::Linear(previous, 1));
  regressor = register_module("regressor", seq);
  // Runs after the registration because it is handed the module itself and can reach the linear
  // layers only as registered children.
  init_weights(*this);
}

torch::Tensor RegressionHeadImpl::forward(const torch::Tensor& x) { return regressor->forward(x); }

ResidualBlockImpl::ResidualBlockImpl(std::int64_t channels, std::int64_t kernel_size, double rate) {
  // The skip connection adds input and output position by position, so the convolutions must keep
  // the length. With k / 2 zeros on each side, kernel 3 maps L to L + 2 - 2 = L, while kernel 4
  // would give L + 4 - 3 = L + 1 and the sum would fail.
  require_odd_kernel("ResidualBlock", kernel_size);
  conv1 = register_module("conv1", same_conv(channels, channels, kernel_size));
  bn1 = register_module("bn1", torch::nn::BatchNorm1d(channels));
  conv2 = register_module("conv2", same_conv(channels, channels, kernel_size));
  bn2 = register_module("bn2", torch::nn::BatchNorm1d(channels));
  dropout = register_module("dropout", torch::nn::Dropout(rate));
  init_conv_and_batch_norm(*this);
}

torch::Tensor ResidualBlockImpl::forward(const torch::Tensor& x, const torch::Tensor& mask) {
  auto y = dropout->forward(torch::relu(bn1->forward(conv1->forward(x))));
  y = bn2->forward(conv2->forward(y));
  // The mask becomes B x 1 x L and broadcasts over the channels. It clears only the convolved
  // part, before the skip is added, so a masked position keeps its input through the block.
  // Positions that come in as zero leave as zero, which is why callers should mask x before the
  // first block.
  if (mask.defined()) y = y * mask.to(y.scalar_type()).unsqueeze(1);
  return torch::relu(y + x);
}

void RTStem::register_stem(torch::nn::Module& owner, std::int64_t vocab_size, std::int64_t width,
                           std::int64_t mod_encoding_dim, const std::string& norm_name) {
  // RTStem is no torch module, so the layers are registered on the network that owns it; the
  // members here are handles to those same layers. Without the registration their weights would be
  // absent from parameters(), from saved state and from device moves.
  aa_embedding = owner.register_module(
      "aa_embedding", torch::nn::Embedding(torch::nn::EmbeddingOptions(vocab_size, width).padding_idx(0)));
  mod_projection = owner.register_module("mod_projection", torch::nn::Linear(mod_encoding_dim, width));
  input_layer_norm = owner.register_module(norm_name, torch::nn::LayerNorm(torch::nn::LayerNormOptions({width})));
}

torch::Tensor RTStem::stem(const TensorBatch& batch) {
  // Both entries are looked up by name on every call, and the three layers must have been set
  // before, either by register_stem or, as the transformer constructor does, by direct assignment.
  return get_embeddings_with_modifications(batch_entry(batch, "aa_encodings"), batch_entry(batch, "mod_encodings"),
                                           aa_embedding, mod_projection, input_layer_norm);
}

torch::Tensor RTStem::batch_masks(const TensorBatch& batch) {
  // An absent entry comes back as an undefined tensor and is passed on as such, because converting
  // an undefined tensor would throw. Callers test defined() or hand it to helpers that take it.
  // Numeric 0/1 masks become booleans here.
  auto mask = optional_batch_entry(batch, "masks");
  return mask.defined() ? mask.to(torch::kBool) : mask;
}

// ---------------------------------------------------------------------------

ChronologerImpl::ChronologerImpl(const ChronologerOptions& o)
    : vocab_size(o.vocab_size), mod_encoding_dim(o.mod_encoding_dim), embed_dim(o.embed_dim), pooling(o.pooling) {
  // Checked before any layer is allocated, so a misspelt pooling name fails at construction and
  // not in the first forward call.
  if (pooling != "mean" && pooling != "masked_mean") throw ValueError("Pooling must be one of mean or masked_mean");
  seq_embed = register_module("seq_embed", AAModEmbedding(vocab_size, embed_dim, 0));
  resnet_blocks = register_module("resnet_blocks", torch::nn::ModuleList());
  for (std::int64_t i = 0; i < o.n_blocks; ++i) {
    // The last argument counts up from 1, so the default seven blocks receive 1 to 7. The
    // ModuleList supplies the names resnet_blocks.0 and so on, while `blocks` holds the same
    // modules with their type, which forward needs because a list entry is a plain Module without
    // forward.
    blocks.emplace_back(embed_dim, embed_dim, o.kernel, i + 1);
    resnet_blocks->push_back(blocks.back());
  }
  dropout = register_module("dropout", torch::nn::Dropout(o.drop_rate));
  output = register_module("output", torch::nn::Linear(embed_dim, 1));
  reset_parameters();
}

void ChronologerImpl::reset_parameters() {
  {
    // The guard ends with the braces, so the blocks reset themselves below outside its scope.
    torch::NoGradGuard no_grad;
    // Linear gain with fan-in gives a standard deviation of 1 / sqrt(fan_in). For an embedding
    // matrix the fan-in is the column count, so the default width of 256 gives 1 / 16 = 0.0625,
    // independent of the vocabulary size.
    torch::nn::init::kaiming_normal_(seq_embed->embedding->weight, 0.0, torch::kFanIn, torch::kLinear);
    torch::nn::init::kaiming_normal_(seq_embed->mod_embedding->nn->weight, 0.0, torch::kFanIn, torch::kLinear);
    torch::nn::init::xavier_normal_(output->weight);
    torch::nn::init::zeros_(output->bias);
  }
  for (auto& block : blocks) block->reset_parameters();
}

torch::Tensor ChronologerImpl::forward(const torch::Tensor& aa_encodings, const torch::Tensor& mod_encodings) {
  if (!mod_encodings.defined()) throw ValueError("Chronologer needs mod_encodings");
  // The mask is read from the codes before they are embedded, with code 0 meaning an empty
  // position. The blocks run without it; it is used only in the pooling step.
  auto mask = aa_encodings.ne(0);
  auto x = seq_embed->forward(aa_encodings, mod_encodings).transpose(1, 2);
  for (auto& block : blocks) x = block->forward(x);
  x = apply_pooling(x, mask, pooling, nullptr);
  // The squeeze drops the last dimension, so the result has B values, unlike the B x 1 of the
  // batch networks in this family.
  return output->forward(dropout->forward(x)).squeeze(-1);
}

// ---------------------------------------------------------------------------

AttentionCNNRTModelImpl::AttentionCNNRTModelImpl(const AttentionCNNRTModelOptions& o)
    : vocab_size(o.vocab_size),
      embedding_dim(o.embedding_dim),
      n_filters(o.n_filters),
      kernel_sizes(o.kernel_sizes),
      n_attention_heads(o.n_attention_heads),
      n_attention_layers(o.n_attention_layers) {
  require_kernels("AttentionCNNRTModel", kernel_sizes);
  register_stem(*this, vocab_size, embedding_dim, o.mod_encoding_dim);
  convs = register_module("convs", torch::nn::ModuleList());
  batch_norms = register_module("batch_norms", torch::nn::ModuleList());
  // Fills the registered lists and the typed vectors side by side. Entry i of conv_list_ and
  // norm_list_ belongs to kernel_sizes[i], and forward joins the branches in that order, so
  // reordering the kernel sizes changes what the projection weights refer to.
  add_parallel_convs(convs, conv_list_, batch_norms, norm_list_, embedding_dim, n_filters, kernel_sizes);
  // Three kernels of 64 filters give 192 joined features, brought back to the embedding width of
  // 128. The attention layers expect that width, and their residual sums need input and output to
  // be equally wide.
  cnn_projection = register_module(
      "cnn_projection", torch::nn::Linear(n_filters * static_cast<std::int64_t>(kernel_sizes.size()), embedding_dim));
  attention_layers = register_module("attention_layers", torch::nn::ModuleList());
  for (std::int64_t i = 0; i < n_attention_layers; ++i) {
    // MultiheadAttention needs embedding_dim to be divisible by the number of heads; the defaults
    // give 128 / 8 = 16 features per head.
    attention_list_.emplace_back(
        torch::nn::MultiheadAttentionOptions(embedding_dim, n_attention_heads).dropout(o.dropout));
    attention_layers->push_back(attention_list_.back());
  }
  dropout = register_module("dropout", torch::nn::Dropout(o.dropout));
  regressor = register_module("regressor", RegressionHead(embedding_dim, std::vector<std::int64_t>{512, 256}, o.dropout));
  init_weights(*this);
}

torch::Tensor AttentionCNNRTModelImpl::forward(const TensorBatch& batch) {
  auto mask = batch_entry(batch, "aa_encodings").ne(0);
  auto x = stem(batch);
  auto branches = parallel_conv_features(conv_list_, norm_list_, x);
  // Convolutions next to padding produce non-zero values in masked positions, so each branch is
  // cleared before the projection mixes the branches.
  for (auto& branch : branches) branch = times_mask(branch, mask);
  x = cnn_projection->forward(torch::cat(branches, -1));
  // Each layer adds its result to its own input, so with zero attention layers x goes straight to
  // the pooling.
  for (auto& attention : attention_list_) x = x + batch_self_attention(attention, x, mask);
  return regressor->forward(dropout->forward(masked_mean(x, mask)));
}

// ---------------------------------------------------------------------------

TransformerRTModelImpl::TransformerRTModelImpl(const TransformerRTModelOptions& o)
    : TransformerRTModelImpl(o, false) {}

TransformerRTModelImpl::TransformerRTModelImpl(const TransformerRTModelOptions& o, bool global_context)
    : vocab_size(o.vocab_size), d_model(o.d_model) {
  // The stem members are set by hand here, so stem() works as in the other networks, but the norm
  // is registered as "layer_norm". Using register_stem with its default name would change that
  // checkpoint key.
  aa_embedding = register_module(
      "aa_embedding", torch::nn::Embedding(torch::nn::EmbeddingOptions(vocab_size, d_model).padding_idx(0)));
  // Whether this tensor is defined is the only record of the global-context choice: forward tests
  // it and no flag is stored. The zeros are a placeholder until the initialization at the end of
  // the constructor.
  if (global_context) global_token = register_parameter("global_token", torch::zeros({1, 1, d_model}));
  mod_projection = register_module("mod_projection", torch::nn::Linear(o.mod_encoding_dim, d_model));
  input_layer_norm = register_module("layer_norm", torch::nn::LayerNorm(torch::nn::LayerNormOptions({d_model})));
  // The extra vector takes up one position, so the table grows by one: max_seq_length 65 gives 66
  // entries and a row of 65 residues still fits.
  pos_encoding = register_module(
      "pos_encoding", PositionalEncoding(d_model, o.max_seq_length + (global_context ? 1 : 0), o.dropout, true));
  transformer_encoder = register_module("transformer_encoder",
                                        make_transformer_encoder(d_model, o.n_heads, o.n_layers, o.dim_ff, o.dropout));
  pooling_dropout = register_module("pooling_dropout", torch::nn::Dropout(o.dropout));
  regressor = register_module("regressor", narrowing_head(d_model, o.dropout));
  torch::NoGradGuard no_grad;
  // Matrices get Xavier values, while biases and norm weights have one dimension and keep their
  // defaults. The loop also reaches global_token, which has three dimensions, so its narrow normal
  // distribution has to be written afterwards or it would be overwritten.
  for (auto& p : parameters())
    if (p.dim() > 1) torch::nn::init::xavier_uniform_(p);
  if (global_context) torch::nn::init::normal_(global_token, 0.0, 0.02);
}

torch::Tensor TransformerRTModelImpl::forward(const TensorBatch& batch) {
  auto mask = batch_masks(batch);
  auto x = stem(batch);
  if (global_token.defined()) {
    const auto b = x.size(0);
    // One learned vector is expanded to all B rows and put before position 0, turning B x L x
    // d_model into B x (L + 1) x d_model. This has to come before the position encoding so that
    // the vector gets a position of its own.
    x = torch::cat({global_token.to(x.scalar_type()).expand({b, 1, d_model}), x}, 1);
    // The mask gets a leading column of ones to stay aligned with the longer rows and to keep the
    // global position visible to the encoder. Taking the options from the mask keeps its boolean
    // type and device.
    if (mask.defined()) mask = torch::cat({torch::ones({b, 1}, mask.options()), mask}, 1);
  }
  x = pos_encoding->forward(x);
  x = batch_transformer_encoder(transformer_encoder, x, mask);
  // Position 0 is the global vector after it has attended to the row, so no averaging is needed;
  // without it the row is averaged under the mask.
  auto pooled = global_token.defined() ? x.select(1, 0) : masked_mean(x, mask);
  return regressor->forward(pooling_dropout->forward(pooled));
}

TransformerWithGlobalContextRTModelImpl::TransformerWithGlobalContextRTModelImpl(const TransformerRTModelOptions& o)
    : TransformerRTModelImpl(o, true) {}

// ---------------------------------------------------------------------------

RTBiLSTMImpl::RTBiLSTMImpl(const RTBiLSTMOptions& o)
    : vocab_size(o.vocab_size),
      embedding_dim(o.embedding_dim),
      hidden_dim(o.hidden_dim),
      n_layers(o.n_layers),
      attention_type(o.attention_type) {
  // Forward and backward states are joined, so everything after the encoder sees 2H features, 512
  // by default.
  const auto h2 = 2 * hidden_dim;
  embedding = register_module("embedding", PeptideEmbedding(vocab_size, embedding_dim, o.mod_encoding_dim));
  encoder = register_module("encoder", BiLSTMEncoder(embedding_dim, hidden_dim, n_layers, o.dropout));
  // Only the attention modules that forward will use are created, so the set of checkpoint keys
  // depends on attention_type. For a value other than the three known names both handles stay
  // null.
  if (attention_type == "bahdanau" || attention_type == "both")
    bahdanau_attention = register_module("bahdanau_attention", BahdanauAttention(h2));
  if (attention_type == "multihead" || attention_type == "both")
    self_attention = register_module(
        "self_attention",
        torch::nn::MultiheadAttention(torch::nn::MultiheadAttentionOptions(h2, o.n_attention_heads).dropout(o.dropout)));
  dropout = register_module("dropout", torch::nn::Dropout(o.dropout));
  // "both" joins two 2H vectors, so the head reads 4H: 1024 features with the default hidden width
  // of 256, otherwise 512.
  regressor = register_module("regressor", RegressionHead(attention_type == "both" ? 2 * h2 : h2, std::vector<std::int64_t>{512, 256}, o.dropout));
}

torch::Tensor RTBiLSTMImpl::forward(const TensorBatch& batch) {
  const auto& aa = batch_entry(batch, "aa_encodings");
  auto mask = aa.ne(0);
  auto x = embedding->forward(aa, optional_batch_entry(batch, "mod_encodings"));
  auto [states, finals] = encoder->forward(x, mask);
  const auto& h = std::get<0>(finals);
  const auto layers = h.size(0);
  // The final hidden states are stacked by layer and direction, so the last two entries are the
  // two directions of the top layer. With two layers h has 4 entries and this joins h[2] and h[3].
  auto final = torch::cat({h[layers - 2], h[layers - 1]}, -1);  // B x 2H
  torch::Tensor features;
  if (attention_type == "bahdanau") {
    features = std::get<0>(bahdanau_attention->forward(states, final, mask));
  } else if (attention_type == "multihead") {
    features = masked_mean(batch_self_attention(self_attention, states, mask), mask);
  } else if (attention_type == "both") {
    // The Bahdanau part comes first, then the multihead part. The head's first weight matrix
    // depends on this order.
    features = torch::cat({std::get<0>(bahdanau_attention->forward(states, final, mask)),
                           masked_mean(batch_self_attention(self_attention, states, mask), mask)},
                          -1);
  } else {
    // An unknown attention_type is no error: the joined final states go to the head directly.
    features = final;
  }
  return regressor->forward(dropout->forward(features));
}

// ---------------------------------------------------------------------------

RTCNNImpl::RTCNNImpl(const RTCNNOptions& o)
    : vocab_size(o.vocab_size), embedding_dim(o.embedding_dim), num_filters(o.num_filters), kernel_sizes(o.kernel_sizes) {
  require_kernels("RTCNN", kernel_sizes);
  register_stem(*this, vocab_size, embedding_dim, o.mod_encoding_dim);
  convs = register_module("convs", torch::nn::ModuleList());
  batch_norms = register_module("batch_norms", torch::nn::ModuleList());
  add_parallel_convs(convs, conv_list_, batch_norms, norm_list_, embedding_dim, num_filters, kernel_sizes);
  dropout = register_module("dropout", torch::nn::Dropout(o.dropout));
  regressor =
      register_module("regressor", wide_head(num_filters * static_cast<std::int64_t>(kernel_sizes.size()), o.dropout));
  init_conv_and_batch_norm(*this);
}

torch::Tensor RTCNNImpl::forward(const TensorBatch& batch) {
  auto mask = batch_masks(batch);
  auto x = stem(batch);
  auto pooled = parallel_conv_features(conv_list_, norm_list_, x);
  // Pooling takes each branch from B x L x F to B x F, which is why the concatenation below can
  // join on the last dimension whatever the row width was.
  for (auto& branch : pooled) branch = masked_max(branch, mask);
  return regressor->forward(dropout->forward(torch::cat(pooled, -1)));
}

// ---------------------------------------------------------------------------

RTDeepCNNImpl::RTDeepCNNImpl(const RTDeepCNNOptions& o)
    : vocab_size(o.vocab_size), embedding_dim(o.embedding_dim), num_filters(o.num_filters), num_blocks(o.num_blocks) {
  register_stem(*this, vocab_size, embedding_dim, o.mod_encoding_dim);
  // A kernel of 1 changes only the feature count, 128 to 256 by default, without mixing positions.
  // The residual blocks keep their channel count, so the widening has to happen before them.
  input_projection =
      register_module("input_projection", torch::nn::Conv1d(torch::nn::Conv1dOptions(embedding_dim, num_filters, 1)));
  blocks = register_module("blocks", torch::nn::ModuleList());
  for (std::int64_t i = 0; i < num_blocks; ++i) {
    block_list_.emplace_back(num_filters, o.kernel_size, o.dropout);
    blocks->push_back(block_list_.back());
  }
  global_pool = register_module("global_pool", torch::nn::AdaptiveAvgPool1d(1));
  dropout = register_module("dropout", torch::nn::Dropout(o.dropout));
  regressor = register_module("regressor", narrowing_head(num_filters, o.dropout));
  torch::NoGradGuard no_grad;
  // Only the projection is set here, since each ResidualBlock initializes itself in its
  // constructor. Fan-out with ReLU gain gives a standard deviation of sqrt(2 / num_filters), about
  // 0.088 for 256 filters.
  torch::nn::init::kaiming_normal_(input_projection->weight, 0.0, torch::kFanOut, torch::kReLU);
}

torch::Tensor RTDeepCNNImpl::forward(const TensorBatch& batch) {
  auto mask = batch_masks(batch);
  auto x = input_projection->forward(stem(batch).transpose(1, 2));  // B x F x L
  // Clearing padding before the first block matters because the skip connections would otherwise
  // carry its values through all blocks into the average, which covers every position.
  if (mask.defined()) x = x * mask.to(x.scalar_type()).unsqueeze(1);
  for (auto& block : block_list_) x = block->forward(x, mask);
  return regressor->forward(dropout->forward(global_pool->forward(x).squeeze(-1)));
}

// ---------------------------------------------------------------------------

RTHybridCNNRNNImpl::RTHybridCNNRNNImpl(const RTHybridCNNRNNOptions& o)
    : vocab_size(o.vocab_size),
      embedding_dim(o.embedding_dim),
      cnn_filters(o.cnn_filters),
      rnn_hidden_dim(o.rnn_hidden_dim),
      rnn_type(o.rnn_type),
      use_attention(o.use_attention) {
  // Only these exact spellings pass, so "gru" is rejected. The check comes before any layer is
  // registered.
  if (rnn_type != "GRU" && rnn_type != "LSTM") throw ValueError(fmt::format("Unknown RNN type: {}", rnn_type));
  require_odd_kernel("RTHybridCNNRNN", o.cnn_kernel_size);
  register_stem(*this, vocab_size, embedding_dim, o.mod_encoding_dim);
  conv1 = register_module("conv1", same_conv(embedding_dim, cnn_filters, o.cnn_kernel_size));
  bn1 = register_module("bn1", torch::nn::BatchNorm1d(cnn_filters));
  conv2 = register_module("conv2", same_conv(cnn_filters, cnn_filters, o.cnn_kernel_size));
  bn2 = register_module("bn2", torch::nn::BatchNorm1d(cnn_filters));
  // Both handles are passed along with the type name, and run_recurrent later takes the same pair.
  // The convolution output feeds this layer, hence cnn_filters as its input width.
  register_rnn(*this, rnn_type, cnn_filters, rnn_hidden_dim, o.rnn_layers, o.dropout, gru, lstm);
  if (use_attention) attention = register_module("attention", SelfAttention(2 * rnn_hidden_dim));
  dropout = register_module("dropout", torch::nn::Dropout(o.dropout));
  regressor = register_module("regressor", wide_head(2 * rnn_hidden_dim, o.dropout));
  init_conv_and_batch_norm(*this);
  init_recurrent(*this);
}

torch::Tensor RTHybridCNNRNNImpl::forward(const TensorBatch& batch) {
  auto mask = batch_masks(batch);
  // The lambda sees channels before positions, and the helper hands the result back with positions
  // in the middle. The mask is not applied between the two convolutions, only after both.
  auto x = along_positions(stem(batch), [&](torch::Tensor c) {
    c = torch::relu(bn1->forward(conv1->forward(c)));
    return torch::relu(bn2->forward(conv2->forward(c)));
  });
  x = times_mask(x, mask);
  x = std::get<0>(run_recurrent(gru, lstm, x, mask));  // padded back to the full width
  auto pooled = use_attention ? attention->forward(x, mask) : masked_mean(x, mask);
  return regressor->forward(dropout->forward(pooled));
}

// ---------------------------------------------------------------------------

RTParallelCNNRNNImpl::RTParallelCNNRNNImpl(const RTParallelCNNRNNOptions& o)
    : vocab_size(o.vocab_size), embedding_dim(o.embedding_dim) {
  if (o.rnn_type != "GRU" && o.rnn_type != "LSTM") throw ValueError(fmt::format("Unknown RNN type: {}", o.rnn_type));
  require_kernels("RTParallelCNNRNN", o.cnn_kernel_sizes);
  register_stem(*this, vocab_size, embedding_dim, o.mod_encoding_dim);
  cnn_convs = register_module("cnn_convs", torch::nn::ModuleList());
  cnn_bns = register_module("cnn_bns", torch::nn::ModuleList());
  add_parallel_convs(cnn_convs, conv_list_, cnn_bns, norm_list_, embedding_dim, o.cnn_filters, o.cnn_kernel_sizes);
  register_rnn(*this, o.rnn_type, embedding_dim, o.rnn_hidden_dim, o.rnn_layers, o.dropout, gru, lstm);
  dropout = register_module("dropout", torch::nn::Dropout(o.dropout));
  // With the defaults, 3 kernels of 256 filters give 768 and the two recurrent directions add 512,
  // so the head reads 1280 features.
  const auto width = o.cnn_filters * static_cast<std::int64_t>(o.cnn_kernel_sizes.size()) + 2 * o.rnn_hidden_dim;
  regressor = register_module("regressor", wide_head(width, o.dropout));
  init_conv_and_batch_norm(*this);
  init_recurrent(*this);
}

torch::Tensor RTParallelCNNRNNImpl::forward(const TensorBatch& batch) {
  auto mask = batch_masks(batch);
  auto x = stem(batch);
  auto parts = parallel_conv_features(conv_list_, norm_list_, x);
  for (auto& part : parts) part = masked_max(part, mask);
  // The recurrent branch reads the same stem output as the convolutions, not their result. It is
  // appended last, and the head's weights rely on that position.
  parts.push_back(masked_mean(std::get<0>(run_recurrent(gru, lstm, x, mask)), mask));
  return regressor->forward(dropout->forward(torch::cat(parts, -1)));
}

// ---------------------------------------------------------------------------

MultiScaleCNNRTModelImpl::MultiScaleCNNRTModelImpl(const MultiScaleCNNRTModelOptions& o)
    : vocab_size(o.vocab_size),
      embedding_dim(o.embedding_dim),
      num_filters(o.num_filters),
      kernel_sizes(o.kernel_sizes),
      pooling_type(o.pooling_type) {
  if (pooling_type != "max" && pooling_type != "avg" && pooling_type != "both")
    throw ValueError(fmt::format("Unknown pooling_type for MultiScaleCNNRTModel: {} (expected 'max', 'avg' or 'both')",
                                 pooling_type));
  require_kernels("MultiScaleCNNRTModel", kernel_sizes);
  register_stem(*this, vocab_size, embedding_dim, o.mod_encoding_dim);
  scale_branches = register_module("scale_branches", torch::nn::ModuleList());
  branch_list_ = add_scale_branches(scale_branches, embedding_dim, num_filters, kernel_sizes, o.dropout);
  dropout = register_module("dropout", torch::nn::Dropout(o.dropout));
  auto width = num_filters * static_cast<std::int64_t>(kernel_sizes.size());
  // Every branch then delivers two vectors. Five kernels of 256 filters give 1280 inputs, or 2560
  // for "both".
  if (pooling_type == "both") width *= 2;
  regressor = register_module("regressor", wide_head(width, o.dropout));
  init_conv_and_batch_norm(*this);
}

torch::Tensor MultiScaleCNNRTModelImpl::forward(const TensorBatch& batch) {
  auto mask = batch_masks(batch);
  auto x = stem(batch);
  std::vector<torch::Tensor> parts;
  for (auto& y : masked_branches(branch_list_, x, mask)) {
    // Unlike masked_max, this plain maximum over positions lets the zeros of masked positions take
    // part, so a feature that is negative at every real position yields 0 in a padded row. For
    // "both" the parts alternate as maximum, mean, maximum, mean, branch by branch.
    if (pooling_type == "max" || pooling_type == "both") parts.push_back(std::get<0>(y.max(1)));
    if (pooling_type == "avg" || pooling_type == "both") parts.push_back(masked_mean(y, mask));
  }
  return regressor->forward(dropout->forward(torch::cat(parts, -1)));
}

// ---------------------------------------------------------------------------

HierarchicalCNNRTModelImpl::HierarchicalCNNRTModelImpl(const HierarchicalCNNRTModelOptions& o)
    : vocab_size(o.vocab_size), embedding_dim(o.embedding_dim), num_filters(o.num_filters), num_levels(o.num_levels) {
  require_odd_kernel("HierarchicalCNNRTModel", o.kernel_size);
  // With no level the stem output would reach the head at embedding_dim features while the head is
  // built for num_filters, 128 against 256 by default.
  if (num_levels < 1) throw ValueError(fmt::format("HierarchicalCNNRTModel needs at least one level, got {}", num_levels));
  register_stem(*this, vocab_size, embedding_dim, o.mod_encoding_dim);
  hierarchical_layers = register_module("hierarchical_layers", torch::nn::ModuleList());
  level_list_ =
      add_hierarchical_levels(hierarchical_layers, embedding_dim, num_filters, num_levels, o.kernel_size, o.dropout);
  global_pool = register_module("global_pool", torch::nn::AdaptiveAvgPool1d(1));
  dropout = register_module("dropout", torch::nn::Dropout(o.dropout));
  regressor = register_module("regressor", narrowing_head(num_filters, o.dropout));
  init_conv_and_batch_norm(*this);
}

torch::Tensor HierarchicalCNNRTModelImpl::forward(const TensorBatch& batch) {
  auto mask = batch_masks(batch);
  // The levels receive the mask along with the stem output, because the average that follows has
  // no mask of its own and counts every position.
  auto x = masked_levels(level_list_, stem(batch), mask);
  return regressor->forward(dropout->forward(average_positions(global_pool, x)));
}

// ---------------------------------------------------------------------------

DilatedCNNRTModelImpl::DilatedCNNRTModelImpl(const DilatedCNNRTModelOptions& o)
    : vocab_size(o.vocab_size),
      embedding_dim(o.embedding_dim),
      num_filters(o.num_filters),
      num_layers(o.num_layers),
      kernel_size(o.kernel_size),
      dilation_rates(o.dilation_rates) {
  require_odd_kernel("DilatedCNNRTModel", kernel_size);
  // An empty list would leave the layers without a dilation to use, so it is refused before
  // anything is built.
  if (dilation_rates.empty()) throw ValueError("DilatedCNNRTModel needs at least one dilation rate");
  register_stem(*this, vocab_size, embedding_dim, o.mod_encoding_dim);
  input_projection =
      register_module("input_projection", torch::nn::Conv1d(torch::nn::Conv1dOptions(embedding_dim, num_filters, 1)));
  dilated_layers = register_module("dilated_layers", torch::nn::ModuleList());
  layer_list_ = add_dilated_levels(dilated_layers, num_filters, num_layers, kernel_size, dilation_rates, o.dropout);
  global_pool = register_module("global_pool", torch::nn::AdaptiveAvgPool1d(1));
  dropout = register_module("dropout", torch::nn::Dropout(o.dropout));
  regressor = register_module("regressor", narrowing_head(num_filters, o.dropout));
  init_conv_and_batch_norm(*this);
}

torch::Tensor DilatedCNNRTModelImpl::forward(const TensorBatch& batch) {
  auto mask = batch_masks(batch);
  // The projected stem is cleared at masked positions before the first dilated layer, so that
  // layer does not draw padding values into real positions.
  auto x = times_mask(along_positions(stem(batch), [&](torch::Tensor c) { return input_projection->forward(c); }), mask);
  x = masked_levels(layer_list_, x, mask);
  return regressor->forward(dropout->forward(average_positions(global_pool, x)));
}

// ---------------------------------------------------------------------------
// Named arguments, read through the option records' field lists

std::shared_ptr<ChronologerImpl> chronologer_from_config(const nlohmann::ordered_json& kwargs) {
  // The template reads the keys through the options type's fields() list, so a new option must be
  // added there to be accepted from a configuration. The string is the class name used in error
  // messages.
  return network_from_config<ChronologerImpl, ChronologerOptions>(kwargs, "Chronologer");
}

std::shared_ptr<AttentionCNNRTModelImpl> attention_cnn_rt_from_config(const nlohmann::ordered_json& kwargs) {
  return network_from_config<AttentionCNNRTModelImpl, AttentionCNNRTModelOptions>(kwargs, "AttentionCNNRTModel");
}

std::shared_ptr<TransformerRTModelImpl> transformer_rt_from_config(const nlohmann::ordered_json& kwargs) {
  // The width key here is "d_model"; "embedding_dim", used by the networks built on
  // RTFamilyOptions, is an unknown key and raises the TypeError.
  return network_from_config<TransformerRTModelImpl, TransformerRTModelOptions>(kwargs, "TransformerRTModel");
}

std::shared_ptr<TransformerWithGlobalContextRTModelImpl> transformer_global_rt_from_config(const nlohmann::ordered_json& kwargs) {
  // Shares the options type of the plain transformer. max_seq_length counts residues only, as the
  // constructor adds the extra position itself.
  return network_from_config<TransformerWithGlobalContextRTModelImpl, TransformerRTModelOptions>(kwargs, "TransformerWithGlobalContextRTModel");
}

std::shared_ptr<RTBiLSTMImpl> rt_bilstm_from_config(const nlohmann::ordered_json& kwargs) {
  return network_from_config<RTBiLSTMImpl, RTBiLSTMOptions>(kwargs, "RTBiLSTM");
}

std::shared_ptr<RTCNNImpl> rt_cnn_from_config(const nlohmann::ordered_json& kwargs) {
  return network_from_config<RTCNNImpl, RTCNNOptions>(kwargs, "RTCNN");
}

std::shared_ptr<RTDeepCNNImpl> rt_deep_cnn_from_config(const nlohmann::ordered_json& kwargs) {
  return network_from_config<RTDeepCNNImpl, RTDeepCNNOptions>(kwargs, "RTDeepCNN");
}

std::shared_ptr<RTHybridCNNRNNImpl> rt_hybrid_from_config(const nlohmann::ordered_json& kwargs) {
  return network_from_config<RTHybridCNNRNNImpl, RTHybridCNNRNNOptions>(kwargs, "RTHybridCNNRNN");
}

std::shared_ptr<RTParallelCNNRNNImpl> rt_parallel_from_config(const nlohmann::ordered_json& kwargs) {
  // The keys carry the prefix, "cnn_filters" and the list "cnn_kernel_sizes", whereas the hybrid
  // network takes a single "cnn_kernel_size". Settings cannot be moved between the two unchanged.
  return network_from_config<RTParallelCNNRNNImpl, RTParallelCNNRNNOptions>(kwargs, "RTParallelCNNRNN");
}

std::shared_ptr<MultiScaleCNNRTModelImpl> multiscale_rt_from_config(const nlohmann::ordered_json& kwargs) {
  return network_from_config<MultiScaleCNNRTModelImpl, MultiScaleCNNRTModelOptions>(kwargs, "MultiScaleCNNRTModel");
}

std::shared_ptr<HierarchicalCNNRTModelImpl> hierarchical_rt_from_config(const nlohmann::ordered_json& kwargs) {
  return network_from_config<HierarchicalCNNRTModelImpl, HierarchicalCNNRTModelOptions>(kwargs, "HierarchicalCNNRTModel");
}

std::shared_ptr<DilatedCNNRTModelImpl> dilated_rt_from_config(const nlohmann::ordered_json& kwargs) {
  // "kernel_size" is one number shared by the dilated layers, and "dilation_rates" is the list
  // that varies.
  return network_from_config<DilatedCNNRTModelImpl, DilatedCNNRTModelOptions>(kwargs, "DilatedCNNRTModel");
}

}  // namespace karvost::spectro
