// Model checkpoints: the safetensors reader and writer, the YAML pairing and
// suffix rules, checkpoints as torch tensors and the token tensors.
#include <gtest/gtest.h>

#include <torch/torch.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "foundation/yaml_json.h"
#include "spectro/common/checkpoint.h"
#include "spectro/common/safetensors.h"
#include "spectro/common/torch_checkpoint.h"
#include "support/temp_dir.h"

namespace karvost::spectro {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

StateDict small_weights() {
  torch::manual_seed(7);
  return {{"layer.weight", torch::randn({3, 4})}, {"layer.bias", torch::randn({3})}};
}

// Suffix and pairing rules: which YAML file goes with which weights file,
// and which failure comes first when something is missing.
TEST(CheckpointPaths, SuffixesAndYamlPairing) {
  struct Case {
    std::string weights;     // file name passed to the loader
    bool write_weights;      // whether a weights image exists at that name
    std::string yaml;        // YAML file written beside it ("" = none)
    std::string error_kind;  // "" = loads; else the expected error kind
    std::string message;     // expected message (exact) when given
  };
  const std::vector<Case> cases = {
      {"model.safetensors", true, "model.yaml", "", ""},
      {"fine.tuned.st", true, "fine.tuned.yaml", "", ""},
      {"MODEL.ST", true, "MODEL.yaml", "", ""},
      {"PACKED.STZ", true, "PACKED.yaml", "", ""},
      {"packed.stz", true, "packed.yaml", "", ""},
      {"x.pt", true, "x.yaml", "ValueError",
       "Checkpoint file extension '.pt' not recognized. Expected '.safetensors', '.st', or '.stz'."},
      {"noext", true, "noext.yaml", "ValueError",
       "Checkpoint file extension '' not recognized. Expected '.safetensors', '.st', or '.stz'."},
      // Missing YAML is reported before the suffix is looked at.
      {"y.pt", true, "", "FileNotFoundError", ""},
      // fine.tuned.st must not pair with fine.yaml.
      {"other.tuned.st", true, "other.yaml", "FileNotFoundError", ""},
      {"absent.st", false, "absent.yaml", "FileNotFoundError", ""},
  };
  testing::TempDir dir;
  const ordered_json config = {{"hidden_dim", 8}, {"name", "test"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.weights);
    const fs::path weights = dir / c.weights;
    if (c.write_weights) {
      // The writer compresses by suffix; for unknown suffixes write a plain image.
      if (is_checkpoint_suffix(weights))
        save_checkpoint(weights, config, small_weights());
      else
        write_file_bytes(weights, serialize_safetensors(from_torch(small_weights())));
      fs::remove(checkpoint_config_path(weights));
    }
    if (!c.yaml.empty()) foundation::save_yaml(dir / c.yaml, config);
    try {
      auto [cfg, w] = load_config_and_state_dict(weights);
      EXPECT_EQ(c.error_kind, "") << "loaded although an error was expected";
      EXPECT_EQ(cfg, config);
      ASSERT_EQ(w.size(), 2u);
      EXPECT_TRUE(torch::equal(w.at("layer.weight"), small_weights().at("layer.weight")));
    } catch (const Error& e) {
      EXPECT_EQ(c.error_kind, e.kind()) << e.what();
      if (!c.message.empty()) {
        EXPECT_EQ(c.message, e.what());
      }
    }
  }
  // A compressed checkpoint really is zstd-compressed on disk.
  const auto raw = read_file_bytes(dir / "packed.stz");
  ASSERT_GE(raw.size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x28);
  EXPECT_EQ(static_cast<unsigned char>(raw[3]), 0xFD);
  EXPECT_EQ(checkpoint_config_path("a/b/fine.tuned.st"), fs::path("a/b/fine.tuned.yaml"));
}

// Every element type survives writer -> file -> reader unchanged, including
// empty and zero-dimensional tensors, plain and compressed.
TEST(Safetensors, RoundTripPerDtype) {
  torch::manual_seed(3);
  StateDict w;
  w["f32"] = torch::randn({2, 3});
  w["f64"] = torch::randn({4}, torch::kFloat64);
  w["f16"] = torch::randn({2, 2}).to(torch::kFloat16);
  w["bf16"] = torch::randn({3, 1}).to(torch::kBFloat16);
  w["i64"] = torch::randint(-1000000, 1000000, {5}, torch::kInt64);
  w["i32"] = torch::randint(-1000, 1000, {2, 2, 2}, torch::kInt32);
  w["i16"] = torch::randint(-300, 300, {3}, torch::kInt16);
  w["i8"] = torch::randint(-100, 100, {3}, torch::kInt8);
  w["u8"] = torch::randint(0, 255, {6}, torch::kUInt8);
  w["bool"] = torch::randint(0, 2, {2, 3}).to(torch::kBool);
  w["empty"] = torch::zeros({0, 4});
  w["scalar"] = torch::tensor(2.5);
  testing::TempDir dir;
  const ordered_json config = {{"nested", {{"a", 1}, {"b", {1.5, 2.5}}}}, {"flag", true}};
  for (const std::string name : {"all.st", "all.stz"}) {
    SCOPED_TRACE(name);
    save_checkpoint(dir / name, config, w);
    auto [cfg, back] = load_config_and_state_dict(dir / name);
    EXPECT_EQ(cfg, config);
    ASSERT_EQ(back.size(), w.size());
    for (const auto& [key, t] : w) {
      SCOPED_TRACE(key);
      ASSERT_TRUE(back.count(key));
      EXPECT_EQ(back.at(key).scalar_type(), t.scalar_type());
      EXPECT_EQ(back.at(key).sizes(), t.sizes());
      EXPECT_TRUE(torch::equal(back.at(key), t));
    }
  }
  // Unsigned wide types are read and written at host level; the tensor
  // library has no counterpart and says so.
  HostStateDict host;
  const std::vector<std::uint16_t> u16 = {1, 65535};
  const std::vector<std::uint32_t> u32 = {7, 4000000000u};
  const std::vector<std::uint64_t> u64 = {1, 18000000000000000000ull};
  host["u16"] = HostTensor::from_values<std::uint16_t>(DType::U16, {2}, u16);
  host["u32"] = HostTensor::from_values<std::uint32_t>(DType::U32, {2}, u32);
  host["u64"] = HostTensor::from_values<std::uint64_t>(DType::U64, {2}, u64);
  write_safetensors_file(dir / "wide.st", host, {{"format", "pt"}});
  const auto image = read_safetensors_file(dir / "wide.st");
  EXPECT_EQ(image.metadata.at("format"), "pt");
  EXPECT_EQ(image.tensors.at("u16").values<std::uint16_t>(), u16);
  EXPECT_EQ(image.tensors.at("u32").values<std::uint32_t>(), u32);
  EXPECT_EQ(image.tensors.at("u64").values<std::uint64_t>(), u64);
  EXPECT_THROW(to_torch(image.tensors.at("u32")), ValueError);
}

// The image layout itself: 8-byte little-endian header length, a JSON header
// padded to 8 bytes, data in name order.
TEST(Safetensors, WriterProducesTheExactLayout) {
  HostStateDict host;
  const std::vector<float> a = {1.0f, 2.0f};
  const std::vector<std::int64_t> b = {5};
  host["b"] = HostTensor::from_values<std::int64_t>(DType::I64, {1}, b);
  host["a"] = HostTensor::from_values<float>(DType::F32, {2}, a);
  const auto bytes = serialize_safetensors(host);
  std::uint64_t n = 0;
  std::memcpy(&n, bytes.data(), 8);
  EXPECT_EQ(n % 8, 0u);
  const std::string header(reinterpret_cast<const char*>(bytes.data() + 8), n);
  const auto json = nlohmann::json::parse(header);
  EXPECT_EQ(json["a"]["dtype"], "F32");
  EXPECT_EQ(json["a"]["data_offsets"], nlohmann::json::array({0, 8}));
  EXPECT_EQ(json["b"]["data_offsets"], nlohmann::json::array({8, 16}));
  ASSERT_EQ(bytes.size(), 8 + n + 16);
  float first = 0;
  std::memcpy(&first, bytes.data() + 8 + n, 4);
  EXPECT_EQ(first, 1.0f);
}

// A damaged image is refused with a clear error before any out-of-range read.
TEST(Safetensors, DamagedImagesAreRefused) {
  // Builds an image from a header text and a data buffer of `data_size` bytes.
  auto image = [](const std::string& header, std::size_t data_size, std::optional<std::uint64_t> declared = {}) {
    std::vector<std::byte> out(8 + header.size() + data_size, std::byte{0});
    const std::uint64_t n = declared.value_or(header.size());
    std::memcpy(out.data(), &n, 8);
    std::memcpy(out.data() + 8, header.data(), header.size());
    return SharedArray<std::byte>(std::move(out));
  };
  const std::string good = R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  EXPECT_NO_THROW(parse_safetensors(image(good, 8)));

  const auto valid = serialize_safetensors(from_torch(StateDict{{"w", torch::ones({4, 4})}}));
  struct Case {
    std::string what;
    SharedArray<std::byte> bytes;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"shorter than the length field", SharedArray<std::byte>(std::vector<std::byte>(5)), "cannot hold"},
      {"truncated in the data",
       SharedArray<std::byte>(std::vector<std::byte>(valid.begin(), valid.end() - 10)), "ends at byte"},
      {"truncated in the header", SharedArray<std::byte>(std::vector<std::byte>(valid.begin(), valid.begin() + 20)),
       "header length"},
      {"header length beyond the file", image(good, 8, 1'000'000), "exceeds"},
      {"header length near 2^64", image(good, 8, ~std::uint64_t{0} - 3), "exceeds"},
      {"end offset out of range", image(R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,80]}})", 8),
       "ends at byte 80"},
      {"offsets reversed", image(R"({"w":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", 8), "reverse"},
      {"size disagrees with the shape", image(R"({"w":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8),
       "need 12"},
      {"overlapping tensors",
       image(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
             8),
       "overlap or gap"},
      {"bytes left over", image(good, 16), "cover 8 bytes"},
      {"header not JSON", image("{not json at all}", 0), "not a JSON object"},
      {"header not an object", image("[1,2,3]", 0), "start with"},
      {"unknown dtype", image(R"({"w":{"dtype":"F7","shape":[2],"data_offsets":[0,8]}})", 8), "unknown dtype"},
      {"negative extent", image(R"({"w":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", 8), "negative"},
      {"shape overflowing 64 bits",
       image(R"({"w":{"dtype":"F64","shape":[4294967296,4294967296],"data_offsets":[0,8]}})", 8), "too large"},
      {"metadata not texts", image(R"({"__metadata__":{"a":1}})", 0), "metadata"},
      {"deeply nested header", image("{\"w\":" + std::string(100000, '[') + std::string(100000, ']') + "}", 0),
       "nests too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      parse_safetensors(c.bytes, "damaged.st");
      ADD_FAILURE() << "accepted";
    } catch (const SafetensorsError& e) {
      EXPECT_NE(std::string(e.what()).find("damaged.st"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }

  // A damaged or truncated zstd stream of a ".stz" file.
  testing::TempDir dir;
  const auto compressed = zstd_compress(valid);
  write_file_bytes(dir / "cut.stz", std::span(compressed).first(compressed.size() / 2));
  write_file_bytes(dir / "plain.stz", valid);  // not compressed at all
  for (const char* name : {"cut.stz", "plain.stz"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(read_safetensors_file(dir / name), SafetensorsError);
  }
}

// Reads the real public Chronologer checkpoint converted into our format,
// as the package ships it.
TEST(Safetensors, ReadsTheShippedChronologerCheckpoint) {
  const fs::path ckpt = testing::source_dir() / "data" / "ckpts" / "irt" / "chronologer.st";
  ASSERT_TRUE(fs::exists(ckpt)) << "no shipped checkpoint at " << ckpt;
  auto [config, weights] = load_config_and_state_dict(ckpt);
  EXPECT_EQ(config.at("max_seq_length"), 52);
  ASSERT_TRUE(weights.count("seq_embed.weight"));
  EXPECT_EQ(weights.at("seq_embed.weight").sizes(), (std::vector<std::int64_t>{55, 64}));
  EXPECT_EQ(weights.at("seq_embed.weight").scalar_type(), torch::kFloat32);
}

// Host token matrices to tensors; absent inputs stay absent.
TEST(ModelRuntime, TokenMatricesBecomeTensors) {
  NDArray<std::int64_t> aa(std::vector<std::int64_t>{27, 1, 2, 27, 27, 3, 27, 0}, {2, 4});
  NDArray<float> mod(std::vector<float>(2 * 4 * 109, 0.5f), {2, 4, 109});
  auto t = to_tensor(aa, mod, std::nullopt);
  EXPECT_EQ(t.aa_encodings.scalar_type(), torch::kInt64);
  EXPECT_EQ(t.aa_encodings.sizes(), (std::vector<std::int64_t>{2, 4}));
  EXPECT_EQ(t.aa_encodings[1][2].item<std::int64_t>(), 27);
  EXPECT_EQ(t.mod_encodings.scalar_type(), torch::kFloat32);
  EXPECT_FLOAT_EQ(t.mod_encodings[1][3][108].item<float>(), 0.5f);
  EXPECT_FALSE(t.sequence_masks.defined());
}

// Developer export from a training checkpoint of our own format.
TEST(ModelRuntime, TrainingCheckpointExport) {
  testing::TempDir dir;
  HostStateDict training;
  training["model.fc.weight"] = from_torch(torch::arange(6, torch::kFloat32).reshape({2, 3}));
  training["optimizer.step"] = from_torch(torch::tensor(3, torch::kInt64));
  const ordered_json hp = {{"hidden_dim", 16}, {"lr", 0.001}, {"loss_function", "mse"}};
  write_safetensors_file(dir / "run.ckpt", training, {{"hyper_parameters", hp.dump()}});

  const auto [weights, yaml] = training_ckpt_to_safetensor(read_training_checkpoint, dir / "run.ckpt",
                                                           dir / "out" / "deep" / "model.bin",
                                                           std::vector<std::string>{"lr", "loss_function"});
  EXPECT_EQ(weights, dir / "out" / "deep" / "model.st");
  EXPECT_EQ(yaml, dir / "out" / "deep" / "model.yaml");
  auto [config, state] = load_config_and_state_dict(weights);
  EXPECT_EQ(config, (ordered_json{{"hidden_dim", 16}}));
  ASSERT_EQ(state.size(), 1u);
  EXPECT_TRUE(torch::equal(state.at("fc.weight"), torch::arange(6, torch::kFloat32).reshape({2, 3})));

  // Default output: beside the training checkpoint with suffix ".st".
  const auto [w2, y2] = training_ckpt_to_safetensor(read_training_checkpoint, dir / "run.ckpt");
  EXPECT_EQ(w2, dir / "run.st");
  EXPECT_TRUE(fs::exists(y2));

  try {
    training_ckpt_to_safetensor(read_training_checkpoint, dir / "missing.ckpt");
    ADD_FAILURE() << "exported a missing checkpoint";
  } catch (const FileNotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find("missing.ckpt"), std::string::npos);
  }
}

}  // namespace
}  // namespace karvost::spectro
