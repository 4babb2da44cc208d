#pragma once
// A small writer of ONNX model files: the few protobuf messages a graph of
// ours needs (model, operator set, graph, node, attribute, tensor, value
// info with tensor type and shape), encoded by hand with the field numbers
// of the public ONNX schema. Weights are stored as raw little-endian data
// inside the file.
//
// OnnxGraphBuilder hands out value names: every node output gets a fresh
// unique name, so graphs are built as plain expressions:
//   auto y = g.node("MatMul", {x, g.initializer("w", weights, {4, 2})});
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace karvost::spectro::onnx {

// TensorProto.DataType values.
enum class ElementType : std::int32_t { Float = 1, Int32 = 6, Int64 = 7, Bool = 9 };

// A dimension of a graph input or output: fixed, or symbolic by name.
using Dim = std::variant<std::int64_t, std::string>;

struct Attribute {
  std::string name;
  std::variant<std::int64_t, float, std::string, std::vector<std::int64_t>, std::vector<float>> value;
};

class OnnxGraphBuilder {
 public:
  explicit OnnxGraphBuilder(std::string graph_name, int opset_version);

  int opset() const noexcept { return opset_; }

  // Declares a graph input and returns its name.
  std::string input(const std::string& name, ElementType type, std::vector<Dim> dims);
  // Declares `value` as a graph output under `name` (an Identity node names
  // it when the value has another name).
  void output(const std::string& name, const std::string& value, ElementType type, std::vector<Dim> dims);

  // Constant tensors stored in the graph; the name is made unique.
  std::string initializer(const std::string& name, std::vector<float> values, std::vector<std::int64_t> dims);
  std::string initializer_i64(const std::string& name, std::vector<std::int64_t> values,
                              std::vector<std::int64_t> dims);
  // 1-D int64 constant (shapes, axes, starts, ...), and scalars.
  std::string ints(const std::vector<std::int64_t>& values);
  std::string scalar(float value);

  // Adds a node and returns the name of its (first) output.
  std::string node(const std::string& op_type, const std::vector<std::string>& inputs,
                   std::vector<Attribute> attributes = {});
  // A node with several outputs; "" in `inputs` stands for an omitted
  // optional input.
  std::vector<std::string> node_n(const std::string& op_type, const std::vector<std::string>& inputs,
                                  std::size_t n_outputs, std::vector<Attribute> attributes = {});

  // Reductions over `axes`, with the axes as attribute or input as the
  // operator set asks.
  std::string reduce(const std::string& op_type, const std::string& x, const std::vector<std::int64_t>& axes,
                     bool keepdims);

  // The serialised ModelProto.
  std::string serialize(const std::string& producer_name = "karvost") const;

 private:
  std::string fresh(const std::string& hint);

  struct Tensor {
    std::string name;
    ElementType type;
    std::vector<std::int64_t> dims;
    std::string raw;
  };
  struct Node {
    std::string op_type;
    std::vector<std::string> inputs, outputs;
    std::vector<Attribute> attributes;
  };
  struct ValueInfo {
    std::string name;
    ElementType type;
    std::vector<Dim> dims;
  };

  std::string name_;
  int opset_;
  std::size_t counter_ = 0;
  std::vector<Tensor> initializers_;
  std::vector<Node> nodes_;
  std::vector<ValueInfo> inputs_, outputs_;
};

}  // namespace karvost::spectro::onnx
