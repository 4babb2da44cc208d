/*
 * Runs FDR fits on feature tables and keeps what they leave behind. A fit picks the usable feature
 * columns, and the hash of those columns keys both the stored classifier versions and the folds
 * that persist between fits. It starts from a pretrained classifier if the checkpoint supplied one
 * for that hash, otherwise from a clone of the base one, splits the rows into targets and decoys
 * by strategy, and passes them to perform_fdr. The resulting classifier is then appended as a new
 * version. Fits share one random generator, so their order matters for reproducible results.
 */
#include "peptide_search/fdr_manager.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "peptide_search/fdr_columns.h"
#include "spectro/common/checkpoint.h"

namespace karvost::peptide_search {

namespace {

// A host tensor of the checkpoint as a snapshot array (the form in which
// classifier states carry their weights).
Snapshot host_tensor_snapshot(const spectro::HostTensor& tensor) {
  using spectro::DType;
  // The element type selects the typed read and is kept in the snapshot; a type outside this list
  // throws, which stops the checkpoint load before anything is stored.
  switch (tensor.dtype) {
    case DType::F32: return foundation::snapshot_array(tensor.values<float>(), tensor.shape);
    case DType::F64: return foundation::snapshot_array(tensor.values<double>(), tensor.shape);
    case DType::I64: return foundation::snapshot_array(tensor.values<std::int64_t>(), tensor.shape);
    case DType::I32: return foundation::snapshot_array(tensor.values<std::int32_t>(), tensor.shape);
    case DType::U8: return foundation::snapshot_array(tensor.values<std::uint8_t>(), tensor.shape);
    case DType::I8: return foundation::snapshot_array(tensor.values<std::int8_t>(), tensor.shape);
    default:
      throw ValueError(fmt::format("FDR classifier weights of type {} are not supported",
                                   spectro::dtype_name(tensor.dtype)));
  }
}

// The channels' results as one table.
Table concat_results(const std::vector<Table>& parts) {
  // An empty part may lack the work columns of the others; leave it out.
  std::vector<Table> non_empty;
  for (const auto& part : parts)
    if (part.num_rows() > 0) non_empty.push_back(part);
  // When no part has rows, the first one is returned so that its columns survive; without any
  // parts the result is a default table.
  if (non_empty.empty()) return parts.empty() ? Table() : parts.front();
  return Table::concat(non_empty);
}

}  // namespace

FDRManager::FDRManager(std::vector<std::string> feature_columns, std::unique_ptr<ClassifierMixin> base_classifier,
                       foundation::Rng rng)
    : feature_columns_(std::move(feature_columns)), classifier_(std::move(base_classifier)), rng_(std::move(rng)) {
  // The null check has to come first: loading a checkpoint clones classifier_ to receive the
  // weights.
  if (!classifier_) throw ValueError("FDRManager needs a base classifier");
  load_classifier_store();
}

// Classifiers are held by unique_ptr, so each is cloned and the two managers can train
// independently. The generator state is copied too, so both continue with the same random
// sequence. The checkpoint is not read again, since its entry is already in the copied store.
FDRManager::FDRManager(const FDRManager& other)
    : current_clf_index(other.current_clf_index), best_clf_index(other.best_clf_index), n_threads(other.n_threads),
      feature_columns_(other.feature_columns_), classifier_(other.classifier_->clone()), pretrained_(other.pretrained_),
      cross_fits_(other.cross_fits_), rng_(other.rng_) {
  for (const auto& [hash, versions] : other.classifier_store_) {
    auto& list = classifier_store_[hash];
    for (const auto& clf : versions) list.push_back(clf->clone());
  }
}

FDRManager& FDRManager::operator=(const FDRManager& other) {
  // The copy is built in full before anything here changes, so a clone that throws leaves this
  // manager as it was.
  if (this != &other) *this = FDRManager(other);
  return *this;
}

std::string FDRManager::column_hash(std::vector<std::string> columns) {
  // Sorting the by-value copy makes the hash independent of column order: {"b", "a"} and {"a",
  // "b"} both hash the text "a,b".
  std::sort(columns.begin(), columns.end());
  const std::string text = fmt::format("{}", fmt::join(columns, ","));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw RuntimeError("SHA-256 digest failed");
  std::string hex;
  hex.reserve(length * 2);
  // Two digits per byte keep leading zeros (10 becomes "0a"), so the 32 digest bytes give 64
  // characters.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

void FDRManager::add_classifier(const std::string& hash, std::unique_ptr<ClassifierMixin> classifier) {
  if (!classifier) throw ValueError("add_classifier needs a classifier");
  // A classifier's position in this list is its version number; appending leaves the earlier
  // numbers valid.
  classifier_store_[hash].push_back(std::move(classifier));
}

std::unique_ptr<ClassifierMixin> FDRManager::get_classifier(const std::vector<std::string>& columns,
                                                            std::int64_t version) const {
  const std::string hash = column_hash(columns);
  const auto it = classifier_store_.find(hash);
  // A column set without versions yields a clone of the base classifier whatever version was asked
  // for; the range check below applies only to sets that have some.
  if (it == classifier_store_.end() || it->second.empty()) return classifier_->clone();
  const auto size = static_cast<std::int64_t>(it->second.size());
  // Negative versions count from the end: with 3 stored, -1 is position 2 and -3 is position 0,
  // while -4 gives -1 and throws.
  const std::int64_t position = version < 0 ? size + version : version;
  if (position < 0 || position >= size)
    throw IndexError(fmt::format("Classifier version {} not found: the column set has {} versions", version, size));
  return it->second[static_cast<std::size_t>(position)]->clone();
}

void FDRManager::load_classifier_store(const std::optional<std::filesystem::path>& checkpoint) {
  std::filesystem::path path;
  if (checkpoint) {
    path = *checkpoint;
  } else {
    try {
      path = spectro::checkpoint_folder() / "fdr" / "base.st";
    } catch (const FileNotFoundError&) {
      path = std::filesystem::path("ckpts") / "fdr" / "base.st";  // no package data folder at all
    }
  }
  if (!std::filesystem::exists(path)) {
    // No pretrained FDR classifier ships with the application: every
    // column set starts from a fresh classifier, as it should.
    log::debug("Checkpoint file not found: {}", path.string());
    // This also covers a path passed in explicitly: a missing file is logged at debug level and
    // leaves the store unchanged, without an error.
    return;
  }
  log::debug("Loading classifier from {}", path.string());
  auto [config, weights] = spectro::load_config_and_host_state_dict(path);
  Snapshot state = config.is_object() ? Snapshot(config) : Snapshot::object();
  Snapshot network = Snapshot::object();
  for (const auto& [name, tensor] : weights) network[name] = host_tensor_snapshot(tensor);
  state["network_state_dict"] = std::move(network);
  // The weights go into a clone, so classifier_ stays the starting point for column sets without a
  // pretrained entry.
  auto classifier = classifier_->clone();
  classifier->from_state_dict(state);
  // Fits look entries up by column_hash, so the configured hash is preferred; without one, the
  // file name minus its extension becomes the key, "base" for base.st.
  const std::string key = config.contains("column_hash") && config.at("column_hash").is_string()
                              ? config.at("column_hash").get<std::string>()
                              : path.stem().string();
  auto& versions = classifier_store_[key];
  // Tested before the push, because start_classifier takes the front of the list: the key counts
  // as pretrained only if the loaded classifier becomes version 0.
  if (versions.empty()) pretrained_.insert(key);
  versions.push_back(std::move(classifier));
}

std::unique_ptr<ClassifierMixin> FDRManager::start_classifier(const std::vector<std::string>& columns) const {
  const std::string hash = column_hash(columns);
  const auto it = classifier_store_.find(hash);
  // Only the pretrained front entry is used as a start; versions appended by earlier fits are not,
  // even when they are newer.
  if (pretrained_.count(hash) && it != classifier_store_.end() && !it->second.empty())
    return it->second.front()->clone();
  return classifier_->clone();
}

Table FDRManager::fit_predict(const Table& features, const std::string& decoy_strategy, bool competitive,
                              const Table* fragments, const NDArray<float>* dia_cycle, std::int64_t decoy_channel) {
  // All argument checks run before the salt is drawn or a version is stored, so a rejected call
  // leaves the manager's state untouched.
  if (decoy_strategy != "precursor" && decoy_strategy != "precursor_channel_wise" && decoy_strategy != "channel")
    throw ValueError(fmt::format("Invalid decoy_strategy: {}", decoy_strategy));
  const bool precursor_strategy = decoy_strategy == "precursor" || decoy_strategy == "precursor_channel_wise";
  if (precursor_strategy && !features.has_column("decoy")) throw ValueError("decoy column not found in features_df");
  if (decoy_strategy != "precursor" && !features.has_column("channel"))
    throw ValueError("channel column not found in features_df");
  if (decoy_strategy == "channel") {
    if (decoy_channel == -1) throw ValueError("decoy_channel must be set if decoy_type is channel");
    const auto channel = column_as_int64(features.column("channel"));
    if (std::find(channel.begin(), channel.end(), decoy_channel) == channel.end())
      throw ValueError(fmt::format("decoy_channel {} not found in features_df", decoy_channel));
  }
  if (decoy_channel > -1 && precursor_strategy) {
    log::warning("decoy_channel is ignored if decoy_type is precursor");
    decoy_channel = -1;
  }

  std::vector<std::string> columns;
  for (const auto& name : feature_columns_)
    if (features.has_column(name)) columns.push_back(name);
  // Configured features absent from the table were skipped above. The sorted order fixes each
  // feature's matrix position, so classifiers stored under the same order-independent hash see
  // their inputs in the same places.
  std::sort(columns.begin(), columns.end());
  if (columns.empty()) throw ValueError("No feature columns found in features_df");

  log::info("Fit FDR classifier and predict PSM probabilities");
  log::debug("Performing {} FDR with {} features, Decoy channel: {}", decoy_strategy, columns.size(), decoy_channel);

  std::unique_ptr<ClassifierMixin> classifier = start_classifier(columns);
  const std::string hash = column_hash(columns);
  auto [cross, fresh] = cross_fits_.try_emplace(hash);
  // The salt is drawn only on the first fit of a column set. Later fits reuse it, which keeps
  // elution groups in their folds; redrawing it would let a fold's last classifier meet groups it
  // was trained on.
  if (fresh) cross->second.salt = rng_.next();
  FdrOptions options;
  options.competitive = competitive;
  options.fragments = fragments;
  options.dia_cycle = dia_cycle;
  options.cross_fit = &cross->second;
  options.n_threads = n_threads;

  auto mask_of = [](const std::vector<std::int64_t>& values, auto predicate) {
    std::vector<std::uint8_t> mask(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) mask[i] = predicate(values[i]) ? 1 : 0;
    return mask;
  };

  Table result;
  if (decoy_strategy == "precursor") {
    const auto decoy = column_as_int64(features.column("decoy"));
    // Rows whose decoy value is neither 0 nor 1 enter neither table and are missing from the
    // result.
    result = perform_fdr(classifier, columns, features.filter(mask_of(decoy, [](auto d) { return d == 0; })),
                         features.filter(mask_of(decoy, [](auto d) { return d == 1; })), rng_, options);
  } else if (decoy_strategy == "precursor_channel_wise") {
    const auto decoy = column_as_int64(features.column("decoy"));
    const auto channel = column_as_int64(features.column("channel"));
    std::vector<std::int64_t> channels;
    // Channels are kept in order of first appearance: 4, 0, 4, 8 gives 4, 0, 8.
    for (auto ch : channel)
      if (std::find(channels.begin(), channels.end(), ch) == channels.end()) channels.push_back(ch);
    std::vector<Table> parts;
    for (auto ch : channels) {
      std::vector<std::uint8_t> target_mask(channel.size()), decoy_mask(channel.size());
      for (std::size_t i = 0; i < channel.size(); ++i) {
        target_mask[i] = channel[i] == ch && decoy[i] == 0;
        decoy_mask[i] = channel[i] == ch && decoy[i] == 1;
      }
      // The passes run in sequence and share the classifier, the folds and the generator, so
      // channel order can affect the scores. Each pass computes q-values within its own channel;
      // joining the parts neither recomputes them nor sorts the rows across channels.
      parts.push_back(
          perform_fdr(classifier, columns, features.filter(target_mask), features.filter(decoy_mask), rng_, options));
    }
    result = concat_results(parts);
  } else {
    const auto channel = column_as_int64(features.column("channel"));
    std::vector<std::int64_t> channels;
    for (auto ch : channel)
      if (ch != decoy_channel && std::find(channels.begin(), channels.end(), ch) == channels.end())
        channels.push_back(ch);
    // The same decoy rows enter every channel's pass, so one of them can appear in the joined
    // result several times, with a different score each time.
    const Table decoy_rows = features.filter(mask_of(channel, [&](auto c) { return c == decoy_channel; }));
    // The decoy channel's rows are the decoys of every other channel: a
    // channel's row and the decoy channel's row of one elution group compete.
    options.group_channels = false;
    std::vector<Table> parts;
    for (auto ch : channels)
      parts.push_back(perform_fdr(classifier, columns,
                                  features.filter(mask_of(channel, [&](auto c) { return c == ch; })), decoy_rows, rng_,
                                  options));
    result = concat_results(parts);
    // If the decoy channel is the only one present, no pass runs and the result has no columns to
    // read.
    if (result.num_rows() > 0) {
      const auto result_channel = column_as_int64(result.column("channel"));
      auto decoy = column_as_double(result.column("decoy"));
      for (std::size_t i = 0; i < decoy.size(); ++i)
        if (result_channel[i] == decoy_channel) decoy[i] = 1.0;
      result.add_column("decoy", std::move(decoy));
    }
  }

  // Kept for the state file; fits start from the base or pretrained classifier (or a fold's own last one).
  auto& versions = classifier_store_[hash];
  versions.push_back(std::move(classifier));
  // The index counts within this column set's list: a first fit gets 0, or 1 behind a pretrained
  // entry. A version is added even when perform_fdr ranked by score and left the classifier
  // unchanged.
  current_clf_index = static_cast<std::int64_t>(versions.size()) - 1;
  return result;
}

}  // namespace karvost::peptide_search
