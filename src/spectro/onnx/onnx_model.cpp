/*
 * Collects nodes, constants, inputs and outputs in lists and turns them into the bytes of an ONNX
 * model. A graph grows by passing the names returned by one call into the next; nodes and
 * constants draw their numbers from one shared counter. Only the constants' data is converted to
 * bytes at once, everything else waits for serialize. Encoding runs from the innermost message
 * outwards, because protobuf writes a message's length before its content. Nodes are stored in the
 * order they were added and ONNX requires producers before consumers, so that order must be kept.
 */
#include "spectro/onnx/onnx_model.h"

#include <cstring>

namespace karvost::spectro::onnx {

namespace {

// Protobuf wire format: varints, length-delimited fields and fixed32.
void varint(std::string& out, std::uint64_t v) {
  // Seven bits go into each byte, lowest first, and the top bit says that more follow: 300 becomes
  // 0xAC 0x02. Zero skips the loop but still gives one byte.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
void tag(std::string& out, int field, int wire) { varint(out, (static_cast<std::uint64_t>(field) << 3) | wire); }
// A negative value such as axis -1 is written as its 64-bit two's complement and takes ten bytes,
// the protobuf form of a negative int64.
void field_int(std::string& out, int field, std::int64_t v) {
  tag(out, field, 0);
  varint(out, static_cast<std::uint64_t>(v));
}
void field_bytes(std::string& out, int field, const std::string& bytes) {
  tag(out, field, 2);
  varint(out, bytes.size());
  out += bytes;
}
// Copies the float in the host's byte order; fixed32 is little-endian, so the host has to be as
// well.
void field_float(std::string& out, int field, float v) {
  tag(out, field, 5);
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

template <typename T>
std::string raw_bytes(const std::vector<T>& values) {
  std::string raw(values.size() * sizeof(T), '\0');
  // An empty vector may return a null data pointer, which memcpy must not get even for zero bytes.
  if (!values.empty()) std::memcpy(raw.data(), values.data(), raw.size());
  return raw;
}

// AttributeProto.AttributeType values.
enum AttributeType { FLOAT = 1, INT = 2, STRING = 3, FLOATS = 6, INTS = 7 };

// Each alternative of the variant has its own value field, and field 20 must name the same kind,
// as readers choose the value field by it. Lists repeat their field once per element, so an empty
// list leaves only the kind behind.
std::string encode_attribute(const Attribute& a) {
  std::string m;
  field_bytes(m, 1, a.name);
  if (const auto* i = std::get_if<std::int64_t>(&a.value)) {
    field_int(m, 3, *i);
    field_int(m, 20, INT);
  } else if (const auto* f = std::get_if<float>(&a.value)) {
    field_float(m, 2, *f);
    field_int(m, 20, FLOAT);
  } else if (const auto* s = std::get_if<std::string>(&a.value)) {
    field_bytes(m, 4, *s);
    field_int(m, 20, STRING);
  } else if (const auto* is = std::get_if<std::vector<std::int64_t>>(&a.value)) {
    for (auto v : *is) field_int(m, 8, v);
    field_int(m, 20, INTS);
  } else if (const auto* fs = std::get_if<std::vector<float>>(&a.value)) {
    for (auto v : *fs) field_float(m, 7, v);
    field_int(m, 20, FLOATS);
  }
  return m;
}

}  // namespace

OnnxGraphBuilder::OnnxGraphBuilder(std::string graph_name, int opset_version)
    : name_(std::move(graph_name)), opset_(opset_version) {}

// With the counter at 4, the hint "const" gives "const_4". Graph inputs bypass this and keep their
// exact names, because callers feed them by name.
std::string OnnxGraphBuilder::fresh(const std::string& hint) { return hint + "_" + std::to_string(counter_++); }

std::string OnnxGraphBuilder::input(const std::string& name, ElementType type, std::vector<Dim> dims) {
  inputs_.push_back({name, type, std::move(dims)});
  return name;
}

void OnnxGraphBuilder::output(const std::string& name, const std::string& value, ElementType type,
                              std::vector<Dim> dims) {
  if (value != name) nodes_.push_back({"Identity", {value}, {name}, {}});
  outputs_.push_back({name, type, std::move(dims)});
}

// The product of `dims` must equal the number of values; nothing here compares them.
std::string OnnxGraphBuilder::initializer(const std::string& name, std::vector<float> values,
                                          std::vector<std::int64_t> dims) {
  auto n = fresh(name);
  initializers_.push_back({n, ElementType::Float, std::move(dims), raw_bytes(values)});
  return n;
}

std::string OnnxGraphBuilder::initializer_i64(const std::string& name, std::vector<std::int64_t> values,
                                              std::vector<std::int64_t> dims) {
  auto n = fresh(name);
  initializers_.push_back({n, ElementType::Int64, std::move(dims), raw_bytes(values)});
  return n;
}

std::string OnnxGraphBuilder::ints(const std::vector<std::int64_t>& values) {
  return initializer_i64("const", values, {static_cast<std::int64_t>(values.size())});
}

// The empty dims make a tensor of rank 0, which broadcasts against any shape without adding an
// axis.
std::string OnnxGraphBuilder::scalar(float value) { return initializer("scalar", {value}, {}); }

std::string OnnxGraphBuilder::node(const std::string& op_type, const std::vector<std::string>& inputs,
                                   std::vector<Attribute> attributes) {
  return node_n(op_type, inputs, 1, std::move(attributes)).front();
}

// `n_outputs` must be at least 1: node takes the first name, and serialize labels the node with
// it.
std::vector<std::string> OnnxGraphBuilder::node_n(const std::string& op_type, const std::vector<std::string>& inputs,
                                                  std::size_t n_outputs, std::vector<Attribute> attributes) {
  std::vector<std::string> outputs;
  for (std::size_t i = 0; i < n_outputs; ++i) outputs.push_back(fresh(op_type));
  nodes_.push_back({op_type, inputs, outputs, std::move(attributes)});
  return outputs;
}

std::string OnnxGraphBuilder::reduce(const std::string& op_type, const std::string& x,
                                     const std::vector<std::int64_t>& axes, bool keepdims) {
  // ReduceSum takes its axes as an input from operator set 13 on, the other
  // reductions from set 18 on.
  const bool axes_input = op_type == "ReduceSum" ? opset_ >= 13 : opset_ >= 18;
  // The explicit int64 keeps the flag in the variant's integer alternative. At set 17, ReduceSum
  // then gets its axes as a constant input while ReduceMean carries them as an attribute.
  std::vector<Attribute> attrs{{"keepdims", std::int64_t{keepdims ? 1 : 0}}};
  if (axes_input) return node(op_type, {x, ints(axes)}, std::move(attrs));
  attrs.push_back({"axes", axes});
  return node(op_type, {x}, std::move(attrs));
}

std::string OnnxGraphBuilder::serialize(const std::string& producer_name) const {
  auto value_info = [](const ValueInfo& v) {
    std::string shape;
    for (const auto& d : v.dims) {
      std::string dim;
      if (const auto* fixed = std::get_if<std::int64_t>(&d))
        field_int(dim, 1, *fixed);
      else
        field_bytes(dim, 2, std::get<std::string>(d));
      field_bytes(shape, 1, dim);
    }
    std::string tensor_type;
    field_int(tensor_type, 1, static_cast<std::int32_t>(v.type));
    // Written even when there are no dimensions: an empty shape means rank 0, whereas an absent
    // one would mean an unknown rank.
    field_bytes(tensor_type, 2, shape);
    std::string type;
    field_bytes(type, 1, tensor_type);
    std::string m;
    field_bytes(m, 1, v.name);
    field_bytes(m, 2, type);
    return m;
  };

  std::string graph;
  for (const auto& n : nodes_) {
    std::string m;
    for (const auto& i : n.inputs) field_bytes(m, 1, i);
    for (const auto& o : n.outputs) field_bytes(m, 2, o);
    field_bytes(m, 3, n.outputs.front());
    field_bytes(m, 4, n.op_type);
    for (const auto& a : n.attributes) field_bytes(m, 5, encode_attribute(a));
    field_bytes(graph, 1, m);
  }
  field_bytes(graph, 2, name_);
  for (const auto& t : initializers_) {
    std::string m;
    for (auto d : t.dims) field_int(m, 1, d);
    field_int(m, 2, static_cast<std::int32_t>(t.type));
    field_bytes(m, 8, t.name);
    field_bytes(m, 9, t.raw);
    field_bytes(graph, 5, m);
  }
  for (const auto& v : inputs_) field_bytes(graph, 11, value_info(v));
  for (const auto& v : outputs_) field_bytes(graph, 12, value_info(v));

  std::string model;
  // IR version 8 goes with operator sets up to 18; 9 and 10 with the later.
  field_int(model, 1, opset_ <= 18 ? 8 : (opset_ <= 20 ? 9 : 10));
  field_bytes(model, 2, producer_name);
  field_bytes(model, 7, graph);
  std::string opset;
  field_bytes(opset, 1, "");
  field_int(opset, 2, opset_);
  field_bytes(model, 8, opset);
  return model;
}

}  // namespace karvost::spectro::onnx
