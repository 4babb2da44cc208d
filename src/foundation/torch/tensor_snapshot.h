#pragma once
// Tensors in snapshot files: a tensor becomes an array value of the
// snapshot tree (raw little-endian blob with dtype and shape, see
// foundation/snapshot.h) and comes back as a CPU tensor that owns its data.
#include <torch/types.h>

#include "foundation/snapshot.h"

namespace karvost::foundation {

// Float32/64, Int8/16/32/64 and UInt8 tensors (any device, any layout);
// TypeError for other element types.
Snapshot snapshot_tensor(const torch::Tensor& tensor);
// SnapshotError when the value is not an array of one of those types.
torch::Tensor tensor_from_snapshot(const Snapshot& value);

}  // namespace karvost::foundation
