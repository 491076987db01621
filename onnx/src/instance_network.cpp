/*
 * Checks an instance's declarations against a loaded model, and the values of one input against
 * its shape. resolve() turns declared names into model indices and keeps them together with the
 * snapshot they came from, so that runPrediction() can tell by comparing pointers when the mapping
 * is out of date. boundInput() settles one input's shape and refuses a value count that does not
 * fill it. Both throw the bare reason; the two fail helpers throw with the prefix already in
 * place.
 */
#include "instance_network.h"

#include <stdexcept>
#include <utility>

namespace kestrawl::extensions::onnx {

// Both helpers are declared [[noreturn]] in the header, so a function may end with a call to one
// of them and needs no return after it.
void failRuntime(const std::string& what) { throw std::runtime_error("ModelInstance: " + what); }
void failArgument(const std::string& what) { throw std::invalid_argument("ModelInstance: " + what); }

// The shape of one bound input, checked against its values: the declared dims, or the model's
// shape with its one free dimension sized from the count. Throws std::runtime_error (no prefix).
BoundInput boundInput(const TensorInfo& model, ElementType type, const void* data, std::size_t count, bool hasDims,
                      const std::vector<int64_t>& dims, std::vector<int64_t>& derived) {
  // The result is built from a pointer into either `dims` or `derived`, with no copy made here, so
  // the vector behind it must stay alive and unresized while the shape is in use.
  const int64_t* shape = nullptr;
  std::size_t rank = 0;
  if (hasDims) {
    shape = dims.data();
    rank = dims.size();
  } else {
    if (model.freeDims > 1) {
      throw std::runtime_error("input " + inQuotes(model.name) + " has several free dimensions " +
                               shapeText(model.shape) + "; declare its shape with setDims");
    }
    derived = model.shape;
    if (model.freeDims == 1) {
      // A fixedCount of 0 has to be caught before the remainder is taken, or it would divide by
      // zero. With a fixedCount of 128, 256 values make the free dimension 2, while 200 values are
      // refused because 72 are left over.
      if (model.fixedCount == 0 || count == 0 || count % model.fixedCount != 0) {
        throw std::runtime_error("input " + inQuotes(model.name) + " holds " + std::to_string(count) +
                                 " values, which do not fill its shape " + shapeText(model.shape) +
                                 " (expected a positive multiple of " + std::to_string(model.fixedCount) + ")");
      }
      derived[model.freeIndex] = static_cast<int64_t>(count / model.fixedCount);
    }
    shape = derived.data();
    rank = derived.size();
  }
  // Declared dims get their first check against the values here: dims of 2 and 3 with 5 values
  // fail, since 6 are expected.
  const std::size_t expected = elementCount(shape, rank);
  if (expected != count) {
    throw std::runtime_error("input " + inQuotes(model.name) + " holds " + std::to_string(count) +
                             " values, but its shape " + shapeText(shape, rank) + " expects " +
                             std::to_string(expected));
  }
  return {type, data, count, shape, rank};
}

void ModelInstance::Network::resolve(std::shared_ptr<const Declarations> declared) {
  const ModelInterface& m = model();
  // An input that stays at -1 has no declaration; resolve() accepts that and reports nothing.
  std::vector<int> slots(m.inputs.size(), -1);
  for (std::size_t s = 0; s < declared->inputs.size(); ++s) {
    const Declarations::Input& decl = declared->inputs[s];
    const int i = m.findInput(decl.name);
    if (i < 0) {
      throw std::runtime_error("it has no input " + inQuotes(decl.name) +
                               " (its inputs are: " + joined(m.inputNames()) + ")");
    }
    const TensorInfo& t = m.inputs[static_cast<std::size_t>(i)];
    // A slot declared by its shape alone has the type Undefined and fits an input of any type.
    if (decl.type != ElementType::Undefined && t.type != decl.type) {
      throw std::runtime_error("its input " + inQuotes(decl.name) + " holds " + typeName(t.type) +
                               " values, but it is declared with " + typeName(decl.type) + " values");
    }
    slots[static_cast<std::size_t>(i)] = static_cast<int>(s);
  }
  std::vector<std::size_t> outputs;
  for (const Declarations::Binding& b : declared->bindings) {
    const int o = m.findOutput(b.output);
    if (o < 0) {
      throw std::runtime_error("it has no output " + inQuotes(b.output) +
                               " (its outputs are: " + joined(m.outputNames()) + ")");
    }
    // b.input is an index into the declared inputs, not into the model's. The types must be equal
    // here, with no exemption for Undefined.
    const Declarations::Input& target = declared->inputs[b.input];
    const TensorInfo& t = m.outputs[static_cast<std::size_t>(o)];
    if (t.type != target.type) {
      throw std::runtime_error("its output " + inQuotes(b.output) + " holds " + typeName(t.type) +
                               " values, but the input " + inQuotes(target.name) + " bound to it holds " +
                               typeName(target.type) + " values");
    }
    outputs.push_back(static_cast<std::size_t>(o));
  }
  // Nothing is stored until every check has passed, and these moves do not throw. A failed call
  // therefore leaves the old mapping whole, with resolvedFor still naming the snapshot it was made
  // from.
  inputSlot = std::move(slots);
  bindingOutput = std::move(outputs);
  resolvedFor = std::move(declared);
}

// Defined where Network is a complete type, which delete needs in order to run its destructor.
void ModelInstance::NetworkDeleter::operator()(Network* network) const { delete network; }

}  // namespace kestrawl::extensions::onnx
