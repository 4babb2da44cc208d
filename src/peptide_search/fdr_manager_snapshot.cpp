// The manager's snapshot: written by FDRManager::to_snapshot and read back
// by fdr_manager_from_snapshot (the "fdr_manager" field of the state file,
// see peptide_search/optimization_states.h).
#include "peptide_search/fdr_manager.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "classifiers/classifiers.h"
#include "foundation/errors.h"

namespace karvost::peptide_search {

using classifiers::FCNClassifier;
using classifiers::FCNOptions;
using classifiers::get_fdr_clf_cls;
using classifiers::LGBMClassifier;
using classifiers::LogisticRegressionClassifier;
using classifiers::MLPClassifier;

namespace {

using foundation::SnapshotError;

// Finds the kind by trying the known classes in turn. The returned text is the key by which
// classifier_from_snapshot chooses how to rebuild the object, so a new class needs an entry in
// both places. A class outside the four throws ValueError, which ends the whole to_snapshot call.
std::string classifier_kind(const ClassifierMixin& classifier) {
  if (dynamic_cast<const FCNClassifier*>(&classifier)) return "fcn";
  if (dynamic_cast<const LogisticRegressionClassifier*>(&classifier)) return "logreg";
  if (dynamic_cast<const MLPClassifier*>(&classifier)) return "mlp";
  if (dynamic_cast<const LGBMClassifier*>(&classifier)) return "lgbm";
  throw ValueError("This classifier kind cannot be saved");
}

// Writes the kind and the state dict, and for an FCN classifier also its options. The other kinds
// get no "options" field, and the reader does not ask for one there.
Snapshot classifier_snapshot(const ClassifierMixin& classifier) {
  Snapshot out = Snapshot::object();
  out["kind"] = classifier_kind(classifier);
  if (const auto* fcn = dynamic_cast<const FCNClassifier*>(&classifier)) {
    const FCNOptions& o = fcn->options();
    Snapshot options = Snapshot::object();
    options["input_dim"] = o.input_dim;
    options["output_dim"] = o.output_dim;
    options["test_size"] = o.test_size;
    options["batch_size"] = o.batch_size;
    options["epochs"] = o.epochs;
    options["learning_rate"] = o.learning_rate;
    options["weight_decay"] = o.weight_decay;
    options["layers"] = o.layers;
    options["dropout"] = o.dropout;
    // An unset optional is written as null instead of being left out, because the reader takes a
    // missing field for an error.
    options["n_threads"] = o.n_threads ? Snapshot(*o.n_threads) : Snapshot(nullptr);
    options["device"] = o.device;
    options["random_seed"] = o.random_seed ? Snapshot(*o.random_seed) : Snapshot(nullptr);
    out["options"] = std::move(options);
  }
  out["state"] = classifier.to_state_dict();
  return out;
}

// Looks up a required field; `where` is the path put at the front of the error text. The object
// test comes first, so a list or a number in place of a mapping also ends in SnapshotError. The
// result refers into `value`, which must outlive it.
const Snapshot& field(const Snapshot& value, const char* key, const std::string& where) {
  if (!value.is_object() || !value.contains(key))
    throw SnapshotError(fmt::format("{}: field '{}' is missing", where, key));
  return value.at(key);
}

std::int64_t int_field(const Snapshot& value, const char* key, const std::string& where) {
  const Snapshot& v = field(value, key, where);
  if (!v.is_number_integer()) throw SnapshotError(fmt::format("{}: field '{}' must be an integer", where, key));
  return v.get<std::int64_t>();
}

// Accepts finite numbers from zero upwards, and refuses zero too when `positive` is set. The
// isfinite test is needed because a NaN would pass both comparisons.
double number_field(const Snapshot& value, const char* key, const std::string& where, bool positive = false) {
  const Snapshot& v = field(value, key, where);
  if (!v.is_number()) throw SnapshotError(fmt::format("{}: field '{}' must be a number", where, key));
  const double d = v.get<double>();
  if (!std::isfinite(d) || d < 0.0 || (positive && d == 0.0))
    throw SnapshotError(fmt::format("{}: field '{}' is out of bounds ({})", where, key, d));
  return d;
}

// Rebuilds a classifier from what classifier_snapshot wrote: kind and state are checked first,
// then the object is built and its state loaded. `where` names the place in the snapshot, for
// instance a store entry, and leads the error texts raised here.
std::unique_ptr<ClassifierMixin> classifier_from_snapshot(const Snapshot& value, const std::string& where) {
  const Snapshot& kind_value = field(value, "kind", where);
  if (!kind_value.is_string()) throw SnapshotError(fmt::format("{}: field 'kind' must be a text", where));
  const std::string kind = kind_value.get<std::string>();
  const Snapshot& state = field(value, "state", where);
  if (!state.is_object()) throw SnapshotError(fmt::format("{}: field 'state' must be a mapping", where));
  // Loading a state can throw exceptions of other types. The handlers below turn them into
  // SnapshotError, so the caller has one type to catch.
  try {
    if (kind == "fcn") {
      const Snapshot& o = field(value, "options", where);
      const std::string w = where + " options";
      FCNOptions options;
      options.input_dim = int_field(o, "input_dim", w);
      options.output_dim = int_field(o, "output_dim", w);
      options.test_size = number_field(o, "test_size", w);
      options.batch_size = int_field(o, "batch_size", w);
      options.epochs = int_field(o, "epochs", w);
      options.learning_rate = number_field(o, "learning_rate", w);
      options.weight_decay = number_field(o, "weight_decay", w);
      options.dropout = number_field(o, "dropout", w);
      // number_field has already refused negative values, so with this test test_size and dropout
      // lie in [0, 1). Zero epochs are allowed, while the dimensions and the batch size must be at
      // least 1.
      if (options.input_dim < 1 || options.output_dim < 1 || options.batch_size < 1 || options.epochs < 0 ||
          options.test_size >= 1.0 || options.dropout >= 1.0)
        throw SnapshotError(fmt::format("{}: classifier settings out of bounds", w));
      const Snapshot& layers = field(o, "layers", w);
      if (!layers.is_array()) throw SnapshotError(fmt::format("{}: field 'layers' must be a list", w));
      // Drops any layers a default-constructed FCNOptions brings, so the list holds exactly the
      // saved widths.
      options.layers.clear();
      for (const auto& l : layers) {
        // A width may run from 1 to 1048576 (1 << 20). The integer test stands first, so the value
        // is read as an integer only once it is known to be one.
        if (!l.is_number_integer() || l.get<std::int64_t>() < 1 || l.get<std::int64_t>() > (1 << 20))
          throw SnapshotError(fmt::format("{}: field 'layers' holds an invalid layer width", w));
        options.layers.push_back(l.get<std::int64_t>());
      }
      const Snapshot& threads = field(o, "n_threads", w);
      // Null means no thread count was set, and the default of FCNOptions stays. A given count
      // must lie in 1 to 4096, which also makes the narrowing to int lossless.
      if (!threads.is_null()) {
        if (!threads.is_number_integer() || threads.get<std::int64_t>() < 1 || threads.get<std::int64_t>() > 4096)
          throw SnapshotError(fmt::format("{}: field 'n_threads' is out of bounds", w));
        options.n_threads = static_cast<int>(threads.get<std::int64_t>());
      }
      const Snapshot& device = field(o, "device", w);
      if (!device.is_string()) throw SnapshotError(fmt::format("{}: field 'device' must be a text", w));
      options.device = device.get<std::string>();
      const Snapshot& seed = field(o, "random_seed", w);
      if (!seed.is_null()) {
        if (!seed.is_number_integer()) throw SnapshotError(fmt::format("{}: field 'random_seed' must be an integer", w));
        options.random_seed = seed.get<std::int64_t>();
      }
      // The options must be complete before this point, since the classifier is constructed from
      // them. They are assigned once more after the state is loaded, so the saved thread count,
      // device and seed hold whatever the load left there.
      auto clf = std::make_unique<FCNClassifier>(options);
      clf->from_state_dict(state);
      clf->options() = options;  // the state's training settings are these same values
      return clf;
    }
    // These kinds are created through the factory registered under the same name and take
    // everything else from the state dict.
    if (kind == "logreg" || kind == "mlp" || kind == "lgbm") {
      auto clf = get_fdr_clf_cls(kind)();
      clf->from_state_dict(state);
      return clf;
    }
  } catch (const SnapshotError&) {
    // Passed on unchanged, because its text already names the field; the handler below would wrap
    // it in a second message.
    throw;
  } catch (const std::exception& e) {
    throw SnapshotError(fmt::format("{}: the classifier state cannot be restored: {}", where, e.what()));
  }
  // Reached when no branch above knew the kind.
  throw SnapshotError(fmt::format("{}: unknown classifier kind '{}'", where, kind));
}

}  // namespace

// Collects the parts under the field names that fdr_manager_from_snapshot reads, so a renamed
// field has to change in both functions. Classifiers go through classifier_snapshot wherever they
// are held.
Snapshot FDRManager::to_snapshot() const {
  Snapshot out = Snapshot::object();
  out["feature_columns"] = feature_columns_;
  out["classifier"] = classifier_snapshot(*classifier_);
  Snapshot store = Snapshot::object();
  for (const auto& [hash, versions] : classifier_store_) {
    Snapshot list = Snapshot::array();
    // Versions are written oldest first, so a version index means the same classifier after
    // reading.
    for (const auto& clf : versions) list.push_back(classifier_snapshot(*clf));
    store[hash] = std::move(list);
  }
  // Kept for the state file, although fits start from the base or pretrained classifier.
  out["classifier_store"] = std::move(store);
  out["current_clf_index"] = current_clf_index;
  out["best_clf_index"] = best_clf_index;
  out["pretrained_column_hashes"] = std::vector<std::string>(pretrained_.begin(), pretrained_.end());
  Snapshot cross_fits = Snapshot::object();
  for (const auto& [hash, cross] : cross_fits_) {
    Snapshot entry = Snapshot::object();
    // The salt travels as decimal text and is parsed with std::stoull, so its value does not
    // depend on how a snapshot stores numbers.
    entry["salt"] = std::to_string(cross.salt);
    Snapshot per_count = Snapshot::object();
    for (const auto& [folds, classifiers] : cross.last) {
      Snapshot list = Snapshot::array();
      // A fold without a classifier is written as null to keep its place: the position in the list
      // is the fold's number.
      for (const auto& clf : classifiers) list.push_back(clf ? classifier_snapshot(*clf) : Snapshot(nullptr));
      // Mapping keys are texts, so a count of 5 becomes the key "5" with a list of five entries.
      per_count[std::to_string(folds)] = std::move(list);
    }
    entry["last"] = std::move(per_count);
    cross_fits[hash] = std::move(entry);
  }
  out["cross_fits"] = std::move(cross_fits);
  out["rng_state"] = rng_.state();
  return out;
}

// Builds a local manager, replaces its store and fold data with the saved ones and checks the
// version indices last, when the size of the store is known. A failure throws before anything is
// returned, so the caller does not get a half-restored manager.
FDRManager fdr_manager_from_snapshot(const Snapshot& value) {
  const std::string where = "fdr_manager";
  const Snapshot& columns_value = field(value, "feature_columns", where);
  if (!columns_value.is_array()) throw SnapshotError("fdr_manager: field 'feature_columns' must be a list");
  std::vector<std::string> columns;
  for (const auto& c : columns_value) {
    if (!c.is_string()) throw SnapshotError("fdr_manager: field 'feature_columns' must hold texts");
    columns.push_back(c.get<std::string>());
  }
  auto base = classifier_from_snapshot(field(value, "classifier", where), "fdr_manager classifier");
  const Snapshot& store = field(value, "classifier_store", where);
  if (!store.is_object()) throw SnapshotError("fdr_manager: field 'classifier_store' must be a mapping");

  FDRManager manager(std::move(columns), std::move(base));
  manager.classifier_store_.clear();  // exactly the saved versions, not the checkpoint again
  // Has to be emptied together with the store, since its hashes refer to first versions held
  // there.
  manager.pretrained_.clear();
  manager.cross_fits_.clear();
  // The largest number of versions any column set has; it bounds the two indices at the end.
  std::int64_t longest = 0;
  for (const auto& [hash, versions] : store.items()) {
    if (!versions.is_array())
      throw SnapshotError(fmt::format("fdr_manager: classifier_store '{}' must be a list", hash));
    auto& list = manager.classifier_store_[hash];
    for (std::size_t i = 0; i < versions.size(); ++i)
      list.push_back(classifier_from_snapshot(versions[i], fmt::format("fdr_manager classifier_store '{}' [{}]", hash, i)));
    longest = std::max<std::int64_t>(longest, static_cast<std::int64_t>(list.size()));
  }
  manager.current_clf_index = int_field(value, "current_clf_index", where);
  manager.best_clf_index = int_field(value, "best_clf_index", where);
  // Optional: without it every fit starts from the base classifier.
  if (value.contains("pretrained_column_hashes")) {
    const Snapshot& hashes = value.at("pretrained_column_hashes");
    if (!hashes.is_array()) throw SnapshotError("fdr_manager: field 'pretrained_column_hashes' must be a list");
    for (const auto& h : hashes) {
      // A hash has to be in the store because the mark speaks of that entry's first version. This
      // is why the store is read before the marks.
      if (!h.is_string() || !manager.classifier_store_.count(h.get<std::string>()))
        throw SnapshotError("fdr_manager: field 'pretrained_column_hashes' must name column hashes of the store");
      manager.pretrained_.insert(h.get<std::string>());
    }
  }
  // Optional: without it the folds are dealt afresh.
  if (value.contains("cross_fits")) {
    const Snapshot& cross_fits = value.at("cross_fits");
    if (!cross_fits.is_object()) throw SnapshotError("fdr_manager: field 'cross_fits' must be a mapping");
    for (const auto& [hash, entry] : cross_fits.items()) {
      const std::string at = fmt::format("fdr_manager cross_fits '{}'", hash);
      CrossFit cross;
      const Snapshot& salt = field(entry, "salt", at);
      // A salt that is not a text is thrown into the same handler as one std::stoull cannot parse
      // or that overflows, so these cases share one message.
      try {
        if (!salt.is_string()) throw std::invalid_argument("not a text");
        cross.salt = std::stoull(salt.get<std::string>());
      } catch (const std::exception&) {
        throw SnapshotError(fmt::format("{}: field 'salt' must be a number as text", at));
      }
      const Snapshot& per_count = field(entry, "last", at);
      if (!per_count.is_object()) throw SnapshotError(fmt::format("{}: field 'last' must be a mapping", at));
      for (const auto& [folds_text, list] : per_count.items()) {
        std::int64_t folds = 0;
        try {
          folds = std::stoll(folds_text);
        } catch (const std::exception&) {
          throw SnapshotError(fmt::format("{}: fold count '{}' is not a number", at, folds_text));
        }
        // The key and the list length must agree: the key "5" with four entries is refused, and so
        // is a count below 1.
        if (folds < 1 || !list.is_array() || static_cast<std::int64_t>(list.size()) != folds)
          throw SnapshotError(fmt::format("{}: fold count {} must hold a list of that many classifiers", at, folds_text));
        auto& classifiers = cross.last[folds];
        // Null gives back an empty pointer, the mark of a fold that has no classifier of its own
        // yet.
        for (std::size_t i = 0; i < list.size(); ++i)
          classifiers.push_back(list[i].is_null() ? nullptr
                                                  : classifier_from_snapshot(list[i], fmt::format("{} [{}]", at, i)));
      }
      manager.cross_fits_[hash] = std::move(cross);
    }
  }
  // Optional: without it the generator keeps its default state.
  if (value.contains("rng_state")) {
    const Snapshot& state = value.at("rng_state");
    if (!state.is_string()) throw SnapshotError("fdr_manager: field 'rng_state' must be a text");
    try {
      manager.rng_.set_state(state.get<std::string>());
    } catch (const std::exception& e) {
      throw SnapshotError(fmt::format("fdr_manager: field 'rng_state' is not a generator state: {}", e.what()));
    }
  }
  // Both indices may run from -1 to one less than the longest version list. With column sets of 2
  // and 5 versions, -1 to 4 pass; with an empty store only -1 does.
  for (const auto& [name, index] : {std::pair<const char*, std::int64_t>{"current_clf_index", manager.current_clf_index},
                                    {"best_clf_index", manager.best_clf_index}}) {
    if (index < -1 || index >= longest)
      throw SnapshotError(fmt::format("fdr_manager: field '{}' ({}) is outside the classifier store ({} versions)", name,
                                      index, longest));
  }
  return manager;
}

}  // namespace karvost::peptide_search
