/*
 * Turns tensors into snapshot values, saves them with save_pickle, loads them and compares the
 * rebuilt tensors with the originals. Unsupported input has to raise an error.
 */
#include "foundation/torch/tensor_snapshot.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "support/temp_dir.h"

namespace karvost::foundation {
namespace {

TEST(TensorSnapshot, TensorsRoundTripThroughASnapshotFile) {
  karvost::testing::TempDir tmp;
  torch::manual_seed(3);
  const auto weights = torch::randn({3, 4, 2});
  // The transpose reads 0, 4, 8 first while memory holds 0, 1, 2, so copying the memory without
  // the strides would change the values.
  const auto strided = torch::arange(12, torch::kInt64).reshape({3, 4}).t();  // not contiguous
  Snapshot s = Snapshot::object();
  s["w"] = snapshot_tensor(weights);
  s["ids"] = snapshot_tensor(strided);
  s["scalar"] = snapshot_tensor(torch::tensor(2.5, torch::kFloat64));
  save_pickle(s, tmp / "state.pkl");
  const Snapshot back = load_pickle(tmp / "state.pkl");
  EXPECT_TRUE(torch::equal(tensor_from_snapshot(back["w"]), weights));
  EXPECT_TRUE(torch::equal(tensor_from_snapshot(back["ids"]), strided));
  EXPECT_EQ(tensor_from_snapshot(back["scalar"]).item<double>(), 2.5);
  EXPECT_THROW(snapshot_tensor(torch::ones({2}, torch::kBool)), TypeError);
  EXPECT_THROW(tensor_from_snapshot(Snapshot("x")), SnapshotError);
}

}  // namespace
}  // namespace karvost::foundation
