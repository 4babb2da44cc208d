// The fragment networks built from every key of a checkpoint's YAML.
#include "foundation/errors.h"
#include "spectro/fragments/fragment_bert.h"
#include "spectro/fragments/fragment_network.h"

namespace karvost::spectro {

namespace {

FragmentNetworkBuilder not_available(const std::string& model_name, const std::string& network) {
  return [model_name, network](const nlohmann::ordered_json&) -> std::shared_ptr<FragmentNetwork> {
    throw NotImplementedError("The fragment network " + network + " of the model type '" +
                              model_name + "' is not available in this build");
  };
}

}  // namespace

const std::map<std::string, FragmentNetworkBuilder>& fragment_model_table() {
  static const std::map<std::string, FragmentNetworkBuilder> table = {
      {"generic_mod",
       [](const nlohmann::ordered_json& kwargs) -> std::shared_ptr<FragmentNetwork> {
         return FragmentGenericImpl::from_config(kwargs);
       }},
      {"deep_cnn", not_available("deep_cnn", "FragmentDeepCNN")},
      {"bilstm", not_available("bilstm", "FragmentBiLSTM")},
  };
  return table;
}

}  // namespace karvost::spectro
