#pragma once
// Members of the ensemble networks of both families (iRT and fragments).
//
// An ensemble keeps every member twice over: as a module in its ModuleList
// "models" (so that the member's weights are named models.{i}.*) and
// through the batch interface of its family (BatchRTNetwork or
// BatchFragmentNetwork), which every member kind implements.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <torch/torch.h>

#include "foundation/errors.h"
#include "spectro/common/network_blocks.h"

namespace karvost::spectro {

// A member network and its batch interface (the same object).
template <typename Network>
struct EnsembleMember {
  std::shared_ptr<torch::nn::Module> module;
  Network* network = nullptr;
};

// The member held by a module holder whose module implements Network.
template <typename Network, typename Holder>
EnsembleMember<Network> member_of(Holder holder) {
  auto ptr = holder.ptr();
  return {ptr, ptr.get()};
}

// Options of a member kind with the settings of its family (the base
// record `Shared`) taken from the ensemble, the rest at their defaults.
template <typename Options, typename Shared>
Options with_shared(const Shared& shared) {
  Options o;
  static_cast<Shared&>(o) = shared;
  return o;
}

// n members, member i of kind kinds[i mod their count] made by
// `create(kind)`, each appended to `list`. ValueError "{owner} needs at
// least one {noun}, got {n}" for n below 1 and "{owner} needs at least one
// model type" for no kinds.
template <typename Network, typename Create>
std::vector<EnsembleMember<Network>> build_members(torch::nn::ModuleList& list, std::int64_t n,
                                                   const std::vector<std::string>& kinds, const char* owner,
                                                   const char* noun, const Create& create) {
  if (n < 1) throw ValueError(fmt::format("{} needs at least one {}, got {}", owner, noun, n));
  if (kinds.empty()) throw ValueError(fmt::format("{} needs at least one model type", owner));
  std::vector<EnsembleMember<Network>> members;
  for (std::int64_t i = 0; i < n; ++i) {
    members.push_back(create(kinds[static_cast<std::size_t>(i) % kinds.size()]));
    list->push_back(members.back().module);
  }
  return members;
}

// Every member's output for the batch, stacked along a new axis 1.
template <typename Network>
torch::Tensor stack_members(std::vector<EnsembleMember<Network>>& members, const TensorBatch& batch) {
  std::vector<torch::Tensor> outs;
  outs.reserve(members.size());
  for (auto& m : members) outs.push_back(m.network->forward(batch));
  return torch::stack(outs, 1);
}

}  // namespace karvost::spectro
