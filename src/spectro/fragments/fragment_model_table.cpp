// The fragment networks built from every key of a checkpoint's YAML.
#include "spectro/fragments/fragment_bert.h"
#include "spectro/fragments/fragment_bilstm.h"
#include "spectro/fragments/fragment_deep_cnn.h"
#include "spectro/fragments/fragment_network.h"

namespace karvost::spectro {

// Each entry forwards the YAML mapping to a from_config and returns the result as a
// FragmentNetwork, so callers need no concrete type. The map is a function-local static, built on
// the first call and shared afterwards. Its keys must match the names that from_ckpt looks up with
// at(), which throws for a missing one.
const std::map<std::string, FragmentNetworkBuilder>& fragment_model_table() {
  static const std::map<std::string, FragmentNetworkBuilder> table = {
      {"generic_mod",
       [](const nlohmann::ordered_json& kwargs) -> std::shared_ptr<FragmentNetwork> {
         return FragmentGenericImpl::from_config(kwargs);
       }},
      {"deep_cnn",
       [](const nlohmann::ordered_json& kwargs) -> std::shared_ptr<FragmentNetwork> {
         return FragmentDeepCNNImpl::from_config(kwargs);
       }},
      {"bilstm",
       [](const nlohmann::ordered_json& kwargs) -> std::shared_ptr<FragmentNetwork> {
         return FragmentBiLSTMImpl::from_config(kwargs);
       }},
  };
  return table;
}

}  // namespace karvost::spectro
