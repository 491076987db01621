// ModelInstance against the Silero VAD networks (v5 in model/, v6 in tests/data/, same interface,
// other weights) and a few tiny generated models that each isolate one behaviour.
#include "kestrawl/extensions/onnx/model_instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "alloc_counter.h"

namespace kestrawl::extensions::onnx {
namespace {

using ::testing::HasSubstr;

const std::string kV5 = KESTRAWL_MODEL_V5;
const std::string kV6 = std::string(KESTRAWL_MODEL_V6);

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Narrows the length to the type passed to loadModelFromData; the models used here are a few
// megabytes at most.
unsigned int sizeOf(const std::string& bytes) { return static_cast<unsigned int>(bytes.size()); }

// 64 samples of context then 512 new ones at 16 kHz: two harmonics and a little noise, different
// for each seed, identical between runs.
std::vector<float> frame(unsigned int seed) {
  std::vector<float> samples(576);
  // The seed moves both the noise and the pitch: seed 0 starts at 12345 with 140 Hz, seed 1 at
  // 20264 with 165 Hz.
  std::uint32_t noise = 12345u + seed * 7919u;
  const double f0 = 140.0 + 25.0 * seed;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Unsigned arithmetic wraps modulo 2^32 by definition, so the sequence is the same on every
    // platform.
    noise = noise * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / 16000.0;
    // The shift leaves 24 bits, and dividing by 2^24 gives a value in [0, 1). Centred and scaled,
    // the noise lies in [-0.01, 0.01), far below the 0.3 and 0.15 of the harmonics.
    const double n = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.02;
    samples[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * f0 * t) +
                                    0.15 * std::sin(4 * std::numbers::pi * f0 * t) + n);
  }
  return samples;
}

// A Silero instance declared the way the VAD node declares it.
struct Silero {
  // The model is bound by reference to the two vectors below, which live in this same object.
  // Tests therefore use a Silero where it was built and change `input` in place.
  ModelInstance model;
  std::vector<float> input = frame(0);
  std::vector<int64_t> sampleRate{16000};

  explicit Silero(const std::string& path, bool carryState = true,
                  ModelInstance::Executor executor = ModelInstance::Executor::Automatic) {
    // Set before the load, so the preference is already in force when the network is loaded.
    model.setExecutorPreference(executor);
    model.loadModelFromPath(path);
    // "input" has two free dimensions, so its shape cannot be worked out from 576 values and must
    // be declared.
    model.setDims("input", {1, 576});
    model.setDims("state", {2, 1, 128});
    // The model owns this buffer: 2 x 1 x 128 = 256 values, zero at first.
    model.resizeInput<float>("state", 256);
    model.setInputByRef<int64_t>("sr", sampleRate);
    model.setInputByRef<float>("input", input);
    // After a successful prediction "stateN" is carried into "state" for the next one. Without
    // this the caller has to copy it.
    if (carryState) model.bindIO("stateN", "state");
  }
  float run() {
    model.runPrediction();
    return model.getOutputValue<float>("output");
  }
  // A reference to the model's own buffer: what is written here is what the next prediction reads.
  std::vector<float>& state() { return model.getOwnedInput<float>("state"); }
  // With a zero state the next run gives what a fresh instance would, whatever ran before. Tests
  // that compare with firstOutput depend on it.
  void resetState() { std::fill(state().begin(), state().end(), 0.0f); }
};

// A new instance for each call, so the result depends on the network and the seed alone. These are
// the reference values for the tests below.
float firstOutput(const std::string& path, unsigned int seed = 0) {
  Silero s(path);
  s.input = frame(seed);
  return s.run();
}

// Expects `call` to throw exactly E (or a subclass) with every one of `parts` in its message.
template <typename E>
void expectError(const std::string& label, const std::function<void()>& call, const std::vector<std::string>& parts) {
  // The handler for E must come first, since std::exception would catch it too.
  // std::invalid_argument and std::out_of_range do not derive from std::runtime_error, so a test
  // asking for one kind notices the other.
  try {
    call();
    ADD_FAILURE() << label << ": no exception";
  } catch (const E& e) {
    for (const std::string& part : parts) EXPECT_THAT(e.what(), HasSubstr(part)) << label;
  } catch (const std::exception& e) {
    ADD_FAILURE() << label << ": wrong exception type: " << e.what();
  }
}

// ---- a minimal ONNX writer: one-node-per-output graphs, enough to build models that differ
// from Silero's interface in exactly one way ----

class Proto {
 public:
  // Wire type 0: a key, then the number itself. Returning *this lets fields be chained.
  Proto& varint(int field, std::uint64_t value) {
    key(field, 0);
    raw(value);
    return *this;
  }
  // Wire type 2: a key, the length, then the contents. Strings and nested messages share this
  // form.
  Proto& bytes(int field, const std::string& value) {
    key(field, 2);
    raw(value.size());
    out_ += value;
    return *this;
  }
  // The nested message's bytes are copied at this moment, so it must be complete before it is
  // added; later changes to it would not reach the parent.
  Proto& message(int field, const Proto& value) { return bytes(field, value.out_); }
  const std::string& str() const { return out_; }

 private:
  void key(int field, int wireType) {
    // The field number sits above three bits of wire type: field 11 with wire type 2 gives 11 * 8
    // + 2 = 90.
    raw((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(wireType));
  }
  void raw(std::uint64_t value) {
    // Seven bits at a time, lowest first, with the high bit set while more follow: 576 becomes
    // 0xC0 0x04. Zero skips the loop and still writes its one byte.
    for (; value >= 0x80; value >>= 7) out_ += static_cast<char>((value & 0x7f) | 0x80);
    out_ += static_cast<char>(value);
  }
  std::string out_;
};

constexpr int kFloat = 1;  // TensorProto.DataType
constexpr int kInt64 = 7;

// Describes a graph input or output. Empty dims mean a scalar, as "sr" is declared in the
// failed-load test.
struct TinyValue {
  std::string name;
  int type;
  std::vector<int64_t> dims;  // -1: a symbolic dimension
};
struct TinyNode {
  std::string op;
  std::string input;
  std::string output;
};

// Messages are built from the inside out, because Proto copies a nested message when it is added.
// The numbers are the field numbers of the ONNX schema, so a wrong one yields a different model or
// one that does not parse.
std::string tinyModel(const std::vector<TinyValue>& inputs, const std::vector<TinyNode>& nodes,
                      const std::vector<TinyValue>& outputs) {
  auto valueInfo = [](const TinyValue& v) {
    Proto shape;
    for (std::size_t d = 0; d < v.dims.size(); ++d) {
      Proto dim;
      // A fixed size is written as a number, a free one as a name such as "input_1". The name
      // includes the value and the axis, so that two free dimensions are not tied to the same
      // size.
      if (v.dims[d] >= 0) {
        dim.varint(1, static_cast<std::uint64_t>(v.dims[d]));
      } else {
        dim.bytes(2, v.name + "_" + std::to_string(d));
      }
      shape.message(1, dim);
    }
    Proto tensor;
    // The shape is written even when it has no dimensions: an empty shape says scalar, whereas
    // leaving it out would say that the rank is unknown.
    tensor.varint(1, static_cast<std::uint64_t>(v.type)).message(2, shape);
    Proto type;
    type.message(1, tensor);
    return Proto().bytes(1, v.name).message(2, type);
  };
  Proto graph;
  // Nodes keep the order they are given in; ONNX expects a node to come after those whose outputs
  // it reads.
  for (const TinyNode& n : nodes) graph.message(1, Proto().bytes(1, n.input).bytes(2, n.output).bytes(4, n.op));
  graph.bytes(2, "tiny");
  for (const TinyValue& v : inputs) graph.message(11, valueInfo(v));
  for (const TinyValue& v : outputs) graph.message(12, valueInfo(v));
  Proto opset;
  opset.bytes(1, "").varint(2, 13);
  // Protobuf accepts fields in any order, so the operator set may precede the graph.
  return Proto().varint(1, 8).message(8, opset).message(7, graph).str();
}

// ---------------------------------------------------------------------------------------------

TEST(ModelInstanceSilero, ProbabilityAndStateCarriedByBindIOMatchAManualTwoStepRun) {
  Silero carried(kV5);
  const float p1 = carried.run();
  // The binding has already copied "stateN" into the owned input by the time the prediction
  // returns.
  EXPECT_EQ(carried.state(), carried.model.getOutputValues<float>("stateN"));
  const float p2 = carried.run();
  for (float p : {p1, p2}) {
    EXPECT_GE(p, 0.0f);
    EXPECT_LE(p, 1.0f);
  }
  EXPECT_NE(p1, p2) << "the same frame twice must see a different state";
  EXPECT_EQ(carried.model.getOutputValues<float>("output").size(), 1u);

  // The same two steps without the binding, so that its effect can be reproduced by hand and
  // compared.
  Silero manual(kV5, /*carryState=*/false);
  EXPECT_FLOAT_EQ(manual.run(), p1);
  EXPECT_THAT(manual.state(), ::testing::Each(0.0f)) << "without bindIO the state stays put";
  // Stands in for bindIO: the first run's state becomes the second run's input, and p2 must come
  // out again.
  manual.state() = manual.model.getOutputValues<float>("stateN");
  EXPECT_FLOAT_EQ(manual.run(), p2);
}

TEST(ModelInstanceSilero, ByRefInputIsReadInPlaceAndRebindingFollowsTheNewVector) {
  const float expected0 = firstOutput(kV5, 0);
  const float expected1 = firstOutput(kV5, 1);
  // If both frames gave the same probability, reading the wrong buffer would go unnoticed.
  ASSERT_NE(expected0, expected1);

  Silero s(kV5);
  EXPECT_FLOAT_EQ(s.run(), expected0);

  // Same vector, new contents, no re-binding: read at prediction time, not copied at bind time.
  s.input = frame(1);
  // The earlier run left its state behind through bindIO; clearing it makes the result comparable
  // with a fresh instance's.
  s.resetState();
  EXPECT_FLOAT_EQ(s.run(), expected1);

  // Another vector (another address): the cached tensor must not keep reading the old one.
  std::vector<float> other = frame(0);
  s.model.setInputByRef<float>("input", other);
  s.resetState();
  EXPECT_FLOAT_EQ(s.run(), expected0);
  // Going back to the first vector checks that a tensor cached for an earlier address is used for
  // the right buffer.
  s.model.setInputByRef<float>("input", s.input);
  s.resetState();
  EXPECT_FLOAT_EQ(s.run(), expected1);
}

TEST(ModelInstanceSilero, FreeDimensionIsSizedFromTheElementCount) {
  // "state" [2, ?, 128] from 256 owned values, "sr" a scalar from one value: no setDims.
  ModelInstance m;
  m.loadModelFromPath(kV5);
  std::vector<float> input = frame(0);
  std::vector<int64_t> sr{16000};
  m.setDims("input", {1, 576});
  // The free middle dimension follows from the count: 256 / (2 * 128) = 1.
  m.resizeInput<float>("state", 256);
  m.setInputByRef<int64_t>("sr", sr);
  m.setInputByRef<float>("input", input);
  m.runPrediction();
  EXPECT_FLOAT_EQ(m.getOutputValue<float>("output"), firstOutput(kV5));
  EXPECT_EQ(m.getOutputValues<float>("stateN").size(), 256u);
}

TEST(ModelInstanceSilero, LoadingV6KeepsEveryDeclarationInForce) {
  Silero v6(kV6);
  // Two runs are recorded because the second depends on the carried state, which is how the end of
  // the test sees that the binding survived the load.
  const float fresh1 = v6.run();
  const float fresh2 = v6.run();

  Silero s(kV5);
  const float v5First = s.run();
  s.model.loadModelFromPath(kV6);  // no re-declaration
  EXPECT_EQ(s.state().size(), 256u);
  // The buffer's size outlives the load, and v5's run has written to it; v6 must start from zeros
  // to match a fresh instance.
  s.resetState();
  const float first = s.run();
  EXPECT_NE(first, v5First);
  EXPECT_FLOAT_EQ(first, fresh1);
  EXPECT_FLOAT_EQ(s.run(), fresh2) << "bindIO still carries the state";
}

TEST(ModelInstanceSilero, LoadingFromDataAndFromPathGiveIdenticalResults) {
  const std::string bytes = readFile(kV5);
  // Pins the exact file: an unreadable or different v5 model stops here instead of comparing
  // something else.
  ASSERT_EQ(bytes.size(), 2327524u);
  Silero fromPath(kV5);
  // Starts with v6 on purpose, so the load from memory has to replace a network and the matches
  // below cannot come from the one already there.
  Silero fromData(kV6);
  fromData.model.loadModelFromData(bytes.data(), sizeOf(bytes));
  fromData.resetState();
  EXPECT_EQ(fromData.model.getInputNames(), (std::vector<std::string>{"input", "state", "sr"}));
  EXPECT_EQ(fromData.model.getOutputNames(), (std::vector<std::string>{"output", "stateN"}));
  for (unsigned int seed = 0; seed < 3; ++seed) {
    fromPath.input = frame(seed);
    fromData.input = frame(seed);
    // Exact equality, since the same bytes must give the same network. The state is not reset
    // between frames, so a difference in an earlier frame would also carry into later ones.
    EXPECT_EQ(fromPath.run(), fromData.run()) << "frame " << seed;
  }
  EXPECT_EQ(fromPath.state(), fromData.state());
}

TEST(ModelInstanceSilero, PreparedModelSwitchesInOnlyAtSwapAndTheOldOneComesBack) {
  const float v5 = firstOutput(kV5);
  const float v6 = firstOutput(kV6);
  ASSERT_NE(v5, v6);
  Silero s(kV5);
  // Swapping networks leaves the state buffer in place, so it is cleared before each comparison
  // with the values from fresh instances.
  auto runFresh = [&s] {
    s.resetState();
    return s.run();
  };

  ModelInstance::NetworkPtr network = s.model.prepareModelFromPath(kV6);
  ASSERT_TRUE(network);
  EXPECT_FLOAT_EQ(runFresh(), v5) << "prepare must not switch";

  // The pointer is both argument and result: the new network goes in and the one it replaces comes
  // out, so the caller decides when the old one is destroyed.
  s.model.swapModel(network);
  ASSERT_TRUE(network) << "the previous model is handed back";
  EXPECT_THROW(s.model.getOutputValue<float>("output"), std::runtime_error)
      << "the previous model's outputs are not the new model's";
  EXPECT_FLOAT_EQ(runFresh(), v6);

  // The same call with the returned pointer undoes the swap, without loading v5 again.
  s.model.swapModel(network);
  EXPECT_FLOAT_EQ(runFresh(), v5);

  ModelInstance::NetworkPtr none;
  // Swapping in a null pointer changes nothing: the pointer stays null and v5 keeps running.
  s.model.swapModel(none);
  EXPECT_FALSE(none);
  EXPECT_FLOAT_EQ(runFresh(), v5);

  ModelInstance empty;
  ModelInstance::NetworkPtr first = s.model.prepareModelFromPath(kV5);
  // A swap can also supply an instance's first network. The pointer comes back null as there was
  // none to return.
  empty.swapModel(first);
  EXPECT_FALSE(first) << "nothing was loaded before";
  EXPECT_TRUE(empty.isLoaded());
}

// ---- shapes that change between runs: the preallocated outputs must give way ----

TEST(ModelInstanceShapes, OutputsFollowAnInputWhoseLengthChanges) {
  ModelInstance m;
  // Identity with one free dimension: the output must have the input's length and values, so a
  // stale output shape shows at once.
  const std::string model = tinyModel({{"x", kFloat, {-1}}}, {{"Identity", "x", "y"}}, {{"y", kFloat, {-1}}});
  m.loadModelFromData(model.data(), sizeOf(model));
  std::vector<float> three{1, 2, 3};
  std::vector<float> five{5, 4, 3, 2, 1};
  for (int round = 0; round < 3; ++round) {
    // The order covers a repeated length, a growth from 3 to 5, a repeat at 5 and a shrink back to
    // 3. Repeats let an output be reused, changes forbid it.
    for (std::vector<float>* values : {&three, &three, &five, &five, &three}) {
      m.setInputByRef<float>("x", *values);
      m.runPrediction();
      EXPECT_EQ(m.getOutputValues<float>("y"), *values) << "round " << round;
    }
  }
}

TEST(ModelInstanceShapes, OutputsWhoseShapeDependsOnTheValues) {
  ModelInstance m;
  // NonZero gives the indices of the nonzero elements, here as a [1, n] tensor. The input stays at
  // four elements while n varies, so the output's size cannot be foretold from the input's shape.
  const std::string model = tinyModel({{"x", kFloat, {4}}}, {{"NonZero", "x", "y"}}, {{"y", kInt64, {1, -1}}});
  m.loadModelFromData(model.data(), sizeOf(model));
  struct Case {
    std::vector<float> x;
    std::vector<int64_t> nonZero;
  };
  // The result lengths run 2, 2, 3, 1, 4, 4, 1, 2, so an output is in turn the right size, too
  // small and too large for the next result.
  const std::vector<Case> cases = {
      {{1, 0, 2, 0}, {0, 2}},       {{1, 0, 2, 0}, {0, 2}},       {{1, 1, 1, 0}, {0, 1, 2}}, {{0, 0, 0, 3}, {3}},
      {{4, 3, 2, 1}, {0, 1, 2, 3}}, {{4, 3, 2, 1}, {0, 1, 2, 3}}, {{0, 0, 5, 0}, {2}},       {{1, 0, 2, 0}, {0, 2}},
  };
  std::vector<float> x(4);
  m.setInputByRef<float>("x", x);
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      // Written in place: x keeps its address and length, so the one binding above serves for the
      // whole test.
      std::copy(c.x.begin(), c.x.end(), x.begin());
      m.runPrediction();
      EXPECT_EQ(m.getOutputValues<int64_t>("y"), c.nonZero) << "round " << round;
    }
  }
}

// ---- errors ----

TEST(ModelInstanceErrors, UnknownNamesListTheModelsNames) {
  Silero s(kV5);
  const std::string inputs = "input, state, sr";
  const std::string outputs = "output, stateN";
  std::vector<float> floats(4);
  struct Case {
    const char* label;
    std::function<void(ModelInstance&)> call;
    std::string listed;
  };
  const std::vector<Case> cases = {
      {"setDims", [](ModelInstance& m) { m.setDims("nope", {1}); }, inputs},
      {"resizeInput", [](ModelInstance& m) { m.resizeInput<float>("nope", 4); }, inputs},
      {"setInputByRef", [&](ModelInstance& m) { m.setInputByRef<float>("nope", floats); }, inputs},
      {"getOwnedInput", [](ModelInstance& m) { m.getOwnedInput<float>("nope"); }, inputs},
      {"bindIO input", [](ModelInstance& m) { m.bindIO("stateN", "nope"); }, inputs},
      {"bindIO output", [](ModelInstance& m) { m.bindIO("nope", "state"); }, outputs},
      {"getOutputValues", [](ModelInstance& m) { m.getOutputValues<float>("nope"); }, outputs},
      {"getOutputValue", [](ModelInstance& m) { m.getOutputValue<float>("nope"); }, outputs},
  };
  // Outputs must exist before the getters are called; otherwise those cases would fail for want of
  // a prediction, not for the unknown name.
  s.run();
  for (const Case& c : cases) {
    // The message must quote the bad name and list the valid ones on the side concerned, inputs or
    // outputs. For bindIO that shows which of its two arguments was wrong.
    expectError<std::invalid_argument>(c.label, [&] { c.call(s.model); }, {"\"nope\"", c.listed});
  }
  EXPECT_EQ(s.model.getInputNames().size(), 3u) << "a refused declaration declares nothing";
  EXPECT_NO_THROW(s.run());
}

TEST(ModelInstanceErrors, ElementTypeMismatchNamesTheInputAndBothTypes) {
  Silero s(kV5);
  // 256 and 1 are the right element counts for "state" and "sr", so nothing but the type is wrong
  // in the first two cases.
  std::vector<int64_t> ints(256);
  std::vector<float> floats(1);
  struct Case {
    const char* label;
    std::function<void(ModelInstance&)> call;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {"setInputByRef int64 on float",
       [&](ModelInstance& m) { m.setInputByRef<int64_t>("state", ints); },
       {"\"state\"", "int64", "float"}},
      {"setInputByRef float on int64",
       [&](ModelInstance& m) { m.setInputByRef<float>("sr", floats); },
       {"\"sr\"", "int64", "float"}},
      {"resizeInput int64 on float",
       [](ModelInstance& m) { m.resizeInput<int64_t>("input", 576); },
       {"\"input\"", "int64", "float"}},
      {"getOwnedInput int64 of float",
       [](ModelInstance& m) { m.getOwnedInput<int64_t>("state"); },
       {"\"state\"", "int64", "float"}},
      {"getOutputValues int64 of float",
       [](ModelInstance& m) { m.getOutputValues<int64_t>("output"); },
       {"\"output\"", "int64", "float"}},
      {"getOutputValue int64 of float",
       [](ModelInstance& m) { m.getOutputValue<int64_t>("stateN"); },
       {"\"stateN\"", "int64", "float"}},
      {"bindIO float output into int64 input",
       [](ModelInstance& m) {
         // Gives "sr" an owned buffer of its correct type before binding, so that the refusal
         // comes from the float output meeting an int64 input.
         m.resizeInput<int64_t>("sr", 1);
         m.bindIO("output", "sr");
       },
       {"\"output\"", "\"sr\"", "int64", "float"}},
  };
  // Without a prediction the two output getters would have no values to be asked for, and would
  // not get as far as the type.
  s.run();
  for (const Case& c : cases)
    expectError<std::invalid_argument>(
        c.label, [&] { c.call(s.model); }, c.parts);
}

TEST(ModelInstanceErrors, RefusedPredictionsAndReads) {
  struct Case {
    const char* label;
    std::function<void()> call;
    std::vector<std::string> parts;
  };
  std::vector<float> input = frame(0);
  std::vector<int64_t> sr{16000};
  // Cases that load a model use an instance of their own and declare everything except what the
  // case is about. These are faults of state, hence std::runtime_error, where a wrong name or type
  // is std::invalid_argument.
  const std::vector<Case> runtimeErrors = {
      {"prediction before a model", [] { ModelInstance().runPrediction(); }, {"no model loaded"}},
      {"declaration before a model",
       [] {
         ModelInstance().setDims("input", {1, 576});
       },
       {"no model loaded"}},
      {"input never set",
       [&] {
         ModelInstance m;
         m.loadModelFromPath(kV5);
         m.setDims("input", {1, 576});
         m.setInputByRef<float>("input", input);
         m.resizeInput<float>("state", 256);
         m.runPrediction();
       },
       {"\"sr\"", "not set"}},
      {"two free dimensions and no setDims",
       [&] {
         ModelInstance m;
         m.loadModelFromPath(kV5);
         // 576 values could fill two free dimensions in many ways, 1 x 576 or 2 x 288 among them,
         // so the library must ask for setDims instead of choosing.
         m.setInputByRef<float>("input", input);
         m.resizeInput<float>("state", 256);
         m.setInputByRef<int64_t>("sr", sr);
         m.runPrediction();
       },
       {"\"input\"", "setDims"}},
      {"free dimension not filled",
       [&] {
         ModelInstance m;
         m.loadModelFromPath(kV5);
         m.setDims("input", {1, 576});
         m.setInputByRef<float>("input", input);
         // The fixed dimensions multiply to 2 * 128 = 256, and no whole middle dimension makes 200
         // of that.
         m.resizeInput<float>("state", 200);
         m.setInputByRef<int64_t>("sr", sr);
         m.runPrediction();
       },
       {"\"state\"", "200", "256"}},
      {"read before any prediction",
       [] {
         Silero s(kV5);
         s.model.getOutputValue<float>("output");
       },
       {"no prediction"}},
  };
  for (const Case& c : runtimeErrors) expectError<std::runtime_error>(c.label, c.call, c.parts);

  Silero s(kV5);
  s.run();
  // "output" holds one value, so index 1 is the first invalid one.
  expectError<std::out_of_range>("index past the end", [&] { s.model.getOutputValue<float>("output", 1); },
                                 {"\"output\"", "index 1", "1 values"});
  // The other side of the limit: 255 is the last valid index of the 256 values, and bindIO has
  // made the state equal to the output.
  EXPECT_EQ(s.model.getOutputValue<float>("stateN", 255), s.state()[255]);
}

TEST(ModelInstanceErrors, FailedPredictionKeepsOutputsAndBoundInputs) {
  struct Case {
    const char* label;
    std::function<void(Silero&)> breakIt;
    std::function<void(Silero&)> fixIt;
    std::vector<std::string> parts;
  };
  // Each case gives a fault, its remedy and what the message must say. The binding case sends the
  // one value of "output" into the 256 of "state"; binding "stateN" to the same input again is
  // enough to undo it.
  const std::vector<Case> cases = {
      {"by-ref vector of the wrong length",
       [](Silero& s) { s.input.resize(575); },
       [](Silero& s) { s.input = frame(0); },
       {"\"input\"", "575", "576"}},
      {"owned buffer does not fill the declared shape",
       [](Silero& s) {
         // 2 x 1 x 64 = 128 values, half of what the owned buffer holds.
         s.model.setDims("state", {2, 1, 64});
       },
       [](Silero& s) {
         s.model.setDims("state", {2, 1, 128});
       },
       {"\"state\"", "256", "128"}},
      {"the runtime rejects a shape",
       [](Silero& s) {
         // 2 x 2 x 64 is 256 again, so the element count fits and the refusal has to come from the
         // model, whose last dimension is 128.
         s.model.setDims("state", {2, 2, 64});
       },
       [](Silero& s) {
         s.model.setDims("state", {2, 1, 128});
       },
       {"prediction failed", "state"}},
      {"bound output does not fit its input",
       [](Silero& s) { s.model.bindIO("output", "state"); },
       [](Silero& s) { s.model.bindIO("stateN", "state"); },
       {"bindIO", "\"output\"", "\"state\"", "1 values", "256"}},
  };
  for (const Case& c : cases) {
    // Two instances are brought to the same point with two runs each. The state is no longer zero
    // by then, so a failed run that disturbed it would change the next result.
    Silero s(kV5);
    Silero reference(kV5);
    s.run();
    s.run();
    reference.run();
    reference.run();
    const std::vector<float> output = s.model.getOutputValues<float>("output");
    const std::vector<float> stateN = s.model.getOutputValues<float>("stateN");
    const std::vector<float> state = s.state();

    // The prediction must fail as described and leave the outputs and the bound state exactly as
    // the last good run left them.
    c.breakIt(s);
    expectError<std::runtime_error>(
        c.label, [&] { s.model.runPrediction(); }, c.parts);
    EXPECT_EQ(s.model.getOutputValues<float>("output"), output) << c.label;
    EXPECT_EQ(s.model.getOutputValues<float>("stateN"), stateN) << c.label;
    EXPECT_EQ(s.state(), state) << c.label;

    c.fixIt(s);
    // The third successful run on both instances: it agrees only if the failure neither advanced
    // nor cleared the state.
    EXPECT_FLOAT_EQ(s.run(), reference.run()) << c.label << ": the failed run left no trace";
  }
}

TEST(ModelInstanceErrors, FailedLoadKeepsThePreviousModelWorking) {
  const std::string bytes = readFile(kV5);
  const std::string head = bytes.substr(0, 1000);
  // The process id in the name keeps test processes running side by side from overwriting each
  // other's file.
  const std::filesystem::path truncated =
      std::filesystem::temp_directory_path() / ("kestrawl_truncated_" + std::to_string(getpid()) + ".onnx");
  {
    // The enclosing block closes the stream, so the bytes are on disk before the file is loaded.
    std::ofstream out(truncated, std::ios::binary);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
  }
  const std::string garbage(4096, '\x5a');
  // Silero's interface but for one difference each, against the declarations of Silero().
  const TinyValue input{"input", kFloat, {-1, -1}};
  const TinyValue state{"state", kFloat, {2, -1, 128}};
  const TinyValue sr{"sr", kInt64, {}};
  // Lacks the "state" input but still provides both outputs, so the declared input is the one
  // thing missing.
  const std::string noState = tinyModel({input, sr}, {{"Identity", "input", "output"}, {"Identity", "input", "stateN"}},
                                        {{"output", kFloat, {-1, -1}}, {"stateN", kFloat, {-1, -1}}});
  // Here "sr" exists but is float, against the int64 vector already bound to it.
  const std::string floatSr =
      tinyModel({input, state, {"sr", kFloat, {}}}, {{"Identity", "input", "output"}, {"Identity", "state", "stateN"}},
                {{"output", kFloat, {-1, -1}}, {"stateN", kFloat, {2, -1, 128}}});
  // The inputs match; what is missing is the output that bindIO carries into "state".
  const std::string noStateN =
      tinyModel({input, state, sr}, {{"Identity", "input", "output"}}, {{"output", kFloat, {-1, -1}}});
  // "stateN" exists but copies "sr", which makes it int64 and unfit for the float state.
  const std::string int64StateN =
      tinyModel({input, state, sr}, {{"Identity", "input", "output"}, {"Identity", "sr", "stateN"}},
                {{"output", kFloat, {-1, -1}}, {"stateN", kInt64, {}}});

  const std::string missing = std::string(KESTRAWL_TEST_DATA) + "/no_such_model.onnx";
  const std::string directory = KESTRAWL_TEST_DATA;
  struct Case {
    const char* label;
    std::function<void(ModelInstance&)> load;
    std::vector<std::string> parts;
  };
  // The returned function keeps a reference to the string, not a copy, so it must be given a local
  // that outlives the table; a temporary would be gone before the load.
  auto fromData = [](const std::string& data) {
    return [&data](ModelInstance& m) { m.loadModelFromData(data.data(), sizeOf(data)); };
  };
  // The messages name the source: the path in quotes, or the number of bytes for data in memory.
  // "rotobuf" matches whether or not its first letter is a capital.
  const std::vector<Case> cases = {
      {"missing file",
       [&](ModelInstance& m) { m.loadModelFromPath(missing); },
       {"cannot load model from \"" + missing + "\"", "no such file"}},
      {"directory",
       [&](ModelInstance& m) { m.loadModelFromPath(directory); },
       {"cannot load model from \"" + directory + "\"", "directory"}},
      {"truncated file",
       [&](ModelInstance& m) { m.loadModelFromPath(truncated.string()); },
       {"cannot load model from \"" + truncated.string() + "\": ", "rotobuf"}},
      {"prepare of a truncated file",
       [&](ModelInstance& m) { m.prepareModelFromPath(truncated.string()); },
       {"cannot load model from \"" + truncated.string() + "\": "}},
      {"garbage bytes", fromData(garbage), {"cannot load model from 4096 bytes: "}},
      {"truncated bytes", fromData(head), {"cannot load model from 1000 bytes: "}},
      {"no bytes", [](ModelInstance& m) { m.loadModelFromData(nullptr, 0); }, {"cannot load model from 0 bytes"}},
      {"a declared input is missing",
       fromData(noState),
       {"cannot load model from " + std::to_string(noState.size()) + " bytes: ", "no input \"state\""}},
      {"a declared input has another type", fromData(floatSr), {"\"sr\"", "float", "int64"}},
      {"a bound output is missing", fromData(noStateN), {"no output \"stateN\""}},
      {"a bound output has another type", fromData(int64StateN), {"\"stateN\"", "int64", "float"}},
  };

  const float expected = firstOutput(kV5);
  // One instance goes through the whole table, so harm done by a failed load would also surface in
  // the cases after it.
  Silero s(kV5);
  for (const Case& c : cases) {
    expectError<std::runtime_error>(
        c.label, [&] { c.load(s.model); }, c.parts);
    ASSERT_TRUE(s.model.isLoaded()) << c.label;
    EXPECT_EQ(s.model.getOutputNames(), (std::vector<std::string>{"output", "stateN"})) << c.label;
    // Earlier successful runs have moved the state on; zeroing it makes v5's fresh result the
    // right expectation each time round.
    s.resetState();
    EXPECT_FLOAT_EQ(s.run(), expected) << c.label;
  }
  std::filesystem::remove(truncated);

  // The generated models themselves load where the declarations allow them.
  ModelInstance undeclared;
  // The bytes refused above load here, which shows that the refusal came from the declarations and
  // not from a malformed model.
  EXPECT_NO_THROW(undeclared.loadModelFromData(noState.data(), sizeOf(noState)));
}

TEST(ModelInstanceProviders, OnlyTheCpuProviderIsAvailable) {
  const std::vector<ExecutionProvider> refused = {CudaProvider{}, OpenVinoProvider{}, DirectMLProvider{},
                                                  CoreMLProvider{}};
  for (const ExecutionProvider& provider : refused) {
    const std::string name = providerName(provider);
    // The refusal is expected from the constructor itself, before a model is involved.
    expectError<std::runtime_error>(name, [&] { ModelInstance m(provider); },
                                    {"the " + name + " execution provider is not available in this build"});
  }
  EXPECT_NO_THROW(ModelInstance(CpuProvider{}).loadModelFromPath(kV5));
}

// ---- threads ----

// Thread A (this one) predicts in a loop and swaps in whatever thread B has prepared; B prepares
// v6 and v5 alternately, hands each over through an atomic pointer and destroys the previous
// model it gets back. Bounded by the number of handoffs, not by time.
TEST(ModelInstanceThreads, PrepareOnAnotherThreadWhilePredicting) {
  const float v5 = firstOutput(kV5);
  const float v6 = firstOutput(kV6);
  ASSERT_NE(v5, v6);
  Silero s(kV5);

  constexpr int kHandoffs = 6;
  // Two one-place slots, one for each direction. B waits for a network to come back before it
  // prepares the next, so a slot is empty whenever something is stored in it.
  std::atomic<ModelInstance::Network*> toPredictor{nullptr};
  std::atomic<ModelInstance::Network*> toPreparer{nullptr};
  std::atomic<bool> preparerDone{false};
  // A plain string is enough: B writes it, and this thread reads it after the join.
  std::string preparerError;

  std::thread preparer([&] {
    try {
      for (int i = 0; i < kHandoffs; ++i) {
        ModelInstance::NetworkPtr next = s.model.prepareModelFromPath(i % 2 == 0 ? kV6 : kV5);
        // Ownership passes through the slot as a raw pointer. The release store pairs with the
        // acquire exchange in the predictor, so that thread sees a fully built network.
        toPredictor.store(next.release(), std::memory_order_release);
        ModelInstance::Network* returned = nullptr;
        // Taking the pointer and clearing the slot is one atomic step, so a returned network is
        // picked up once.
        while ((returned = toPreparer.exchange(nullptr, std::memory_order_acquire)) == nullptr) {
          std::this_thread::yield();
        }
        ModelInstance::NetworkPtr previous(returned);
        previous.reset();  // the previous model dies on this thread
      }
    } catch (const std::exception& e) {
      preparerError = e.what();
    }
    // Set after a failure as well; otherwise the predicting loop would go on for ever.
    preparerDone.store(true, std::memory_order_release);
  });

  int swaps = 0;
  int predictions = 0;
  int wrongModel = 0;
  std::string predictorError;
  try {
    // B reports that it is done after its last network has come back, so in a run without errors
    // the six swaps have taken place before this loop ends.
    while (!preparerDone.load(std::memory_order_acquire)) {
      if (ModelInstance::Network* incoming = toPredictor.exchange(nullptr, std::memory_order_acquire)) {
        // The smart pointer owns the network while the swap takes place; afterwards it holds the
        // replaced one, which is released into the other slot.
        ModelInstance::NetworkPtr network(incoming);
        s.model.swapModel(network);
        ++swaps;
        toPreparer.store(network.release(), std::memory_order_release);
      }
      // Without a fresh state the result would depend on how many predictions had run, and could
      // not be compared with v5 or v6.
      s.resetState();
      s.model.setInputByRef<float>("input", s.input);
      const float p = s.run();
      ++predictions;
      // The preparer starts with v6, so an odd number of swaps means v6 and an even number v5:
      // none gives v5, one v6, two v5.
      if (p != (swaps % 2 == 1 ? v6 : v5)) ++wrongModel;
    }
  } catch (const std::exception& e) {
    predictorError = e.what();
    // Let B finish: hand back whatever it waits for.
    while (!preparerDone.load(std::memory_order_acquire)) {
      // Sends the network straight back without swapping it in. B would otherwise wait for ever
      // and the join below would hang.
      if (ModelInstance::Network* incoming = toPredictor.exchange(nullptr)) toPreparer.store(incoming);
      std::this_thread::yield();
    }
  }
  preparer.join();

  EXPECT_EQ(preparerError, "");
  EXPECT_EQ(predictorError, "");
  EXPECT_EQ(swaps, kHandoffs);
  // A swap is followed by a prediction in the same pass, so there are at least as many predictions
  // as handoffs.
  EXPECT_GE(predictions, kHandoffs);
  EXPECT_EQ(wrongModel, 0) << "each prediction runs the model swapped in last";
}

// Loads on several threads at once, each into its own instance: the engines' shared state (the
// runtime's environment, the Silero executor's FFT planner) must take it.
TEST(ModelInstanceThreads, LoadsOnSeveralThreadsAtOnce) {
  // The expected values are computed before the threads start, with nothing running alongside.
  const float v5 = firstOutput(kV5);
  const float v6 = firstOutput(kV6);
  constexpr int kThreads = 4, kLoads = 3;
  std::atomic<int> ready{0};
  // Sized beforehand with one element per thread: the threads write to separate elements and need
  // no lock.
  std::vector<std::string> errors(kThreads);
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      // A starting line: the threads spin until the last has arrived, so that their first loads
      // overlap.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      try {
        for (int i = 0; i < kLoads; ++i) {
          // Neighbouring threads alternate in opposite order: thread 0 loads v5, v6, v5 while
          // thread 1 loads v6, v5, v6. Both networks are thus loaded at the same time.
          const bool six = (t + i) % 2 == 1;
          if (firstOutput(six ? kV6 : kV5) != (six ? v6 : v5)) ++wrong[static_cast<std::size_t>(t)];
        }
      } catch (const std::exception& e) {
        // An exception that left the thread's function would end the whole program, so it is kept
        // as text and checked after the join.
        errors[static_cast<std::size_t>(t)] = e.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(errors[static_cast<std::size_t>(t)], "") << "thread " << t;
    EXPECT_EQ(wrong[static_cast<std::size_t>(t)], 0) << "thread " << t;
  }
}

// ---- allocations ----

TEST(ModelInstanceAllocations, SteadyStatePrediction) {
  using kestrawl::testing::AllocationCounter;
  if (!AllocationCounter::available()) {
    GTEST_SKIP() << "allocation counting is unavailable under sanitizers";
  }
  // Each executor is requested by name, so the figures do not depend on what Automatic would
  // choose.
  for (const auto executor : {ModelInstance::Executor::Silero, ModelInstance::Executor::OnnxRuntime}) {
    const bool silero = executor == ModelInstance::Executor::Silero;
    Silero s(kV5, true, executor);
    // The extra buffers are made before any counting starts, so their own allocations stay out of
    // the figures.
    std::vector<float> second = frame(1), third = frame(2);
    for (int i = 0; i < 5; ++i) s.run();  // warm: cached tensors, preallocated outputs, arenas

    // Every count includes what ONNX Runtime allocates inside Run, which this library cannot
    // avoid; a run that must wrap a new input buffer (three buffers in turn: two are cached)
    // shows the caching.
    constexpr int kRuns = 99;
    // Summing the results and printing the total gives the values read a use.
    float sink = 0.0f;
    auto allocationsPerRun = [&](bool cycleBuffers) {
      AllocationCounter counter;
      for (int i = 0; i < kRuns; ++i) {
        // Without cycling it is the same buffer throughout. With it, i = 0, 1, 2 take the input,
        // second and third, then start again, so 99 runs use each buffer 33 times.
        std::vector<float>& input = !cycleBuffers || i % 3 == 0 ? s.input : (i % 3 == 1 ? second : third);
        s.model.setInputByRef<float>("input", input);
        s.model.runPrediction();
        sink += s.model.getOutputValue<float>("output");
      }
      // The average is taken as a double, so a single allocation in 99 runs still shows as more
      // than 0.0.
      return static_cast<double>(counter.count()) / kRuns;
    };
    const double steady = allocationsPerRun(false);
    const double rewrapping = allocationsPerRun(true);
    std::size_t accessAllocations = 0;
    {
      AllocationCounter counter;
      s.model.setInputByRef<float>("input", s.input);
      s.model.setInputByRef<int64_t>("sr", s.sampleRate);
      sink += s.model.getOutputValue<float>("stateN", 7);
      // Read before the report below, whose output might allocate for itself.
      accessAllocations = counter.count();
    }
    std::cout << "[ allocations ] " << (silero ? "Silero executor" : "ONNX Runtime") << ": " << steady
              << " heap allocations per run in steady state, the runtime's included; " << rewrapping
              << " with three input buffers in turn (checksum " << sink << ")\n";
    // The Silero executor is held to exactly zero. For ONNX Runtime the library's own share cannot
    // be separated, so the test compares instead: if an unchanged buffer were wrapped anew each
    // time, the steady figure would be no lower than the cycling one.
    if (silero) {
      RecordProperty("allocations_per_prediction", std::to_string(steady));
      EXPECT_EQ(steady, 0.0) << "the executor's predictions allocate nothing";
      EXPECT_EQ(rewrapping, 0.0) << "the executor reads any buffer in place";
    } else {
      EXPECT_LT(steady, rewrapping) << "an unchanged buffer must reuse its tensor";
    }
    EXPECT_EQ(accessAllocations, 0u) << "re-binding and reading one value allocate nothing";
  }
}

}  // namespace
}  // namespace kestrawl::extensions::onnx
