#pragma once
// Export of the networks behind the tensor back ends as ONNX graphs, for the
// ONNX back ends (spectro/onnx/onnx_predictors.h). Developer operations:
// nothing in the program calls them.
//
// The graphs are built from the networks' weights, operator by operator,
// and written by our own ONNX model writer (spectro/onnx/onnx_model.h).
// Input names are those of the networks' forward arguments, the one output
// is "output"; the batch axis ("batch_size") and the sequence axis
// ("seq_length") are symbolic, so one graph serves every batch and length:
//   fragments            aa_encodings int64 [B, L], mod_encodings float32
//                        [B, L, 109], precursor_charges int64 [B],
//                        collision_energies float32 [B], sequence_masks bool
//                        [B, L], and for "generic" (FragmentBert)
//                        instrument_indices int64 [B] -> output float32
//                        [B, types, losses, charges, L - 3]; the networks of
//                        "generic_mod" (FragmentGeneric), "deep_cnn"
//                        (FragmentDeepCNN) and "bilstm" (FragmentBiLSTM) take
//                        no instrument input
//   iRT                  aa_encodings int64 [B, L] (+ mod_encodings float32
//                        [B, L, 109] for "chronologer_mod") -> output [B]
//   CCS                  aa_encodings, mod_encodings, precursor_charges
//                        float32 [B] (already scaled), sequence_masks ->
//                        output float32 [B]
// The graphs use ONNX operator set `opset_version` (absent: 17, the set the
// writer is built for; older sets than 17 are refused with ValueError).
// Networks that have no ONNX form here throw ValueError naming them.
#include <filesystem>
#include <optional>

namespace karvost::spectro {

class FragmentTorchPredictor;
class iRTTorchPredictor;
class CCSTorchPredictor;

inline constexpr int ONNX_EXPORT_OPSET = 17;

void export_to_onnx(const FragmentTorchPredictor& predictor, const std::filesystem::path& output_path,
                    std::optional<int> opset_version = std::nullopt);
void export_to_onnx(const iRTTorchPredictor& predictor, const std::filesystem::path& output_path,
                    std::optional<int> opset_version = std::nullopt);
void export_to_onnx(const CCSTorchPredictor& predictor, const std::filesystem::path& output_path,
                    std::optional<int> opset_version = std::nullopt);

}  // namespace karvost::spectro
