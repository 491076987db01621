// KWAny conversions and their errors, KWAnyMap order and look-ups, Result.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "kestrawl/any.h"
#include "kestrawl/result.h"

namespace kestrawl {
namespace {

using Kind = KWAny::Kind;

// The type of each literal picks the kind. The "text" row guards an overload trap: a const char*
// converts to bool by a built-in conversion, which C++ ranks above building a std::string, so
// without care a literal would be stored as Bool.
TEST(KWAny, KindsOfConstructedValues) {
  struct Case {
    KWAny value;
    Kind kind;
  } cases[] = {
      {KWAny(), Kind::Empty},         {KWAny(true), Kind::Bool},
      {KWAny(-3), Kind::Int},         {KWAny(3u), Kind::UInt},
      {KWAny(0.5f), Kind::Float},     {KWAny(0.5), Kind::Double},
      {KWAny("text"), Kind::String},  {KWAny(std::string("s")), Kind::String},
      {KWAny(KWAnyMap{}), Kind::Map},
  };
  // Streams the expected kind's name, so a failure says which row broke.
  for (const auto& c : cases) EXPECT_EQ(c.value.kind(), c.kind) << KWAny::kindName(c.kind);
}

TEST(KWAny, NumericConversions) {
  EXPECT_EQ(KWAny(512).convert<int>(), 512);
  EXPECT_EQ(KWAny(-1).convert<float>(), -1.0f);
  EXPECT_EQ(KWAny(300u).convert<int>(), 300);
  EXPECT_EQ(KWAny(300).convert<unsigned int>(), 300u);
  EXPECT_EQ(KWAny(1024.0f).convert<int>(), 1024);
  EXPECT_EQ(KWAny(-2.0).convert<int>(), -2);
  EXPECT_EQ(KWAny(0.7f).convert<float>(), 0.7f);
  // 0.7 has no exact float, so the result is the nearest one, equal to the literal 0.7f. Rounding
  // is accepted here, whereas dropping a fraction on the way to int is refused.
  EXPECT_EQ(KWAny(0.7).convert<float>(), 0.7f);
  EXPECT_EQ(KWAny(true).convert<int>(), 1);
  EXPECT_EQ(KWAny(1).convert<bool>(), true);
  // 2^32 - 1 fits in a double's 53-bit significand, so the comparison can be exact.
  EXPECT_EQ(KWAny(4294967295u).convert<double>(), 4294967295.0);
  // Both ends of int's range are accepted. The rows start from double because a float would round
  // 2147483647 up to 2147483648, which is already out of range.
  EXPECT_EQ(KWAny(2147483647.0).convert<int>(), 2147483647);
  EXPECT_EQ(KWAny(-2147483648.0).convert<int>(), std::numeric_limits<int>::min());
}

// Floats must be written at their own precision: 0.7f widened to double is about 0.69999999, yet
// its text is "0.7". The unsigned row would read "-1" if it passed through int.
TEST(KWAny, TextOfValues) {
  struct Case {
    KWAny value;
    const char* text;
  } cases[] = {
      {KWAny("/models/v6.onnx"), "/models/v6.onnx"},
      {KWAny(-1), "-1"},
      {KWAny(4294967295u), "4294967295"},
      {KWAny(0.7f), "0.7"},
      {KWAny(0.1), "0.1"},
      {KWAny(1e30f), "1e+30"},
      {KWAny(false), "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.convert<std::string>(), c.text);
}

TEST(KWAny, RefusedConversionsNameKindAndTarget) {
  struct Case {
    KWAny value;
    // The target type is a template argument, which a table cannot hold, so each row brings a
    // captureless lambda that decays to this pointer. std::to_string only gives the rows one
    // return type.
    std::string (*convert)(const KWAny&);
    const char* message;
  } cases[] = {
      {KWAny("512"), [](const KWAny& a) { return std::to_string(a.convert<int>()); },
       "KWAny: cannot convert a value of kind string to int"},
      {KWAny(), [](const KWAny& a) { return std::to_string(a.convert<float>()); },
       "KWAny: cannot convert a value of kind empty to double"},
      {KWAny(KWAnyMap{}), [](const KWAny& a) { return a.convert<std::string>(); },
       "KWAny: cannot convert a value of kind map to string"},
      {KWAny(2.5f), [](const KWAny& a) { return std::to_string(a.convert<int>()); },
       "KWAny: cannot convert float 2.5 to int without losing its fraction"},
      {KWAny(std::nan("")), [](const KWAny& a) { return std::to_string(a.convert<unsigned int>()); },
       "KWAny: cannot convert double nan to unsigned int"},
  };
  for (const auto& c : cases) {
    try {
      c.convert(c.value);
      // Records the failure without leaving the loop, so the remaining rows still run.
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// A value of a convertible kind that does not fit throws std::out_of_range. It and
// std::invalid_argument are siblings under std::logic_error, so a throw of the wrong class escapes
// the catch and fails the test.
TEST(KWAny, OutOfRangeConversionsNameTheValue) {
  struct Case {
    KWAny value;
    // long long holds every int and unsigned int, so one signature serves all the rows.
    long long (*convert)(const KWAny&);
    const char* message;
  } cases[] = {
      {KWAny(-1), [](const KWAny& a) -> long long { return a.convert<unsigned int>(); },
       "KWAny: -1 is out of the range of unsigned int"},
      {KWAny(4294967295u), [](const KWAny& a) -> long long { return a.convert<int>(); },
       "KWAny: 4294967295 is out of the range of int"},
      {KWAny(3e9f), [](const KWAny& a) -> long long { return a.convert<int>(); },
       "KWAny: float 3e+09 is out of the range of int"},
      {KWAny(-0.5e1), [](const KWAny& a) -> long long { return a.convert<unsigned int>(); },
       "KWAny: double -5 is out of the range of unsigned int"},
      {KWAny(1e39), [](const KWAny& a) -> long long { return static_cast<long long>(a.convert<float>()); },
       "KWAny: double 1e+39 is out of the range of float"},
      {KWAny(2), [](const KWAny& a) -> long long { return a.convert<bool>(); }, "KWAny: 2 is not a bool (0 or 1)"},
  };
  for (const auto& c : cases) {
    try {
      c.convert(c.value);
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(KWAny, GetRequiresTheExactKind) {
  EXPECT_EQ(KWAny(300u).get<unsigned int>(), 300u);
  // get does not convert: 300 would fit an unsigned int, and convert accepts it, but the stored
  // kind is Int.
  EXPECT_THROW(KWAny(300).get<unsigned int>(), std::invalid_argument);
  EXPECT_THROW(KWAny(0.5).get<float>(), std::invalid_argument);
  KWAny nested(KWAnyMap{{"a", KWAny(1)}});
  EXPECT_EQ(nested.get<KWAnyMap>().at("a"), KWAny(1));
}

TEST(KWAny, EqualityComparesKindAndValue) {
  EXPECT_EQ(KWAny(1), KWAny(1));
  // Plain C++ would call 1 and 1u equal; here a different kind is enough to make values unequal.
  EXPECT_NE(KWAny(1), KWAny(1u));
  EXPECT_NE(KWAny(1), KWAny(1.0f));
  // Two separately built maps are equal, so the comparison goes by content, nested values
  // included.
  EXPECT_EQ(KWAny(KWAnyMap{{"a", KWAny("x")}}), KWAny(KWAnyMap{{"a", KWAny("x")}}));
  EXPECT_NE(KWAny(KWAnyMap{{"a", KWAny("x")}}), KWAny(KWAnyMap{{"a", KWAny("y")}}));
}

TEST(KWAnyMap, VisitsKeysInAscendingOrder) {
  KWAnyMap map{{"threshold", KWAny(0.5f)}, {"frameSize", KWAny(512)}, {"abc", KWAny(1)}, {"Zed", KWAny(2)}};
  map.set("minSilenceDurationMs", KWAny(100));
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  // The order is by character code, so "Zed" comes before "abc" (Z is 90, a is 97), and the key
  // set last lands in its sorted place.
  EXPECT_EQ(keys, (std::vector<std::string>{"Zed", "abc", "frameSize", "minSilenceDurationMs", "threshold"}));
}

TEST(KWAnyMap, AtCopiesAndNamesAMissingKey) {
  KWAnyMap map{{"modelPath", KWAny("/m.onnx")}};
  EXPECT_EQ(map.at("modelPath").convert<std::string>(), "/m.onnx");
  try {
    // Differs from the stored key only in the case of one letter, so look-ups are case-sensitive.
    map.at("modelpath");
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "KWAnyMap: no entry with key \"modelpath\"");
  }
}

TEST(KWAnyMap, CopiesAreIndependentAndMovedFromIsEmpty) {
  KWAnyMap a{{"k", KWAny(1)}};
  KWAnyMap b = a;
  b.set("k", KWAny(2));
  EXPECT_EQ(a.at("k"), KWAny(1));
  KWAnyMap c = std::move(a);
  EXPECT_EQ(c.size(), 1u);
  // Stricter than the standard library's usual "valid but unspecified": the source must be empty
  // after a move, and take new entries.
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): a moved-from map stays usable
  a.set("x", KWAny(3));
  EXPECT_EQ(a.size(), 1u);
  EXPECT_TRUE(c.erase("k"));
  EXPECT_FALSE(c.erase("k"));
}

TEST(ReusablePayload, ReusesItsMapWhileNoOneKeepsItAndNeverChangesAKeptCopy) {
  ReusablePayload payload(KWAnyMap{{"start", KWAny(0)}, {"end", KWAny(0)}, {"closedAtEnd", KWAny(false)}});
  // The map's address serves as its identity: the same address after a set means the map was
  // changed in place.
  const KWAnyMap* storage = &payload.data().get<KWAnyMap>();
  payload.set("start", KWAny(10));
  payload.set("end", KWAny(20));
  EXPECT_EQ(&payload.data().get<KWAnyMap>(), storage) << "nobody kept it: the same map";
  EXPECT_EQ(payload.data().get<KWAnyMap>(),
            (KWAnyMap{{"start", KWAny(10)}, {"end", KWAny(20)}, {"closedAtEnd", KWAny(false)}}));

  // From here a second holder exists, so the next set must leave this map alone; writing in place
  // would turn the kept start from 10 into 30.
  const KWAny kept = payload.data();  // a listener keeps the payload of this emission
  payload.set("start", KWAny(30));
  payload.set("closedAtEnd", KWAny(true));
  EXPECT_EQ(kept.get<KWAnyMap>(), (KWAnyMap{{"start", KWAny(10)}, {"end", KWAny(20)}, {"closedAtEnd", KWAny(false)}}));
  // end was not set again, so its 20 shows that the new map starts from the latest values, not
  // from those of construction.
  EXPECT_EQ(payload.data().get<KWAnyMap>(),
            (KWAnyMap{{"start", KWAny(30)}, {"end", KWAny(20)}, {"closedAtEnd", KWAny(true)}}));
  EXPECT_NE(&payload.data().get<KWAnyMap>(), &kept.get<KWAnyMap>());

  try {
    // set replaces values only under the keys given at construction; it never adds one.
    payload.set("stop", KWAny(1));
    FAIL() << "a key the payload was not built with";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "ReusablePayload: no entry with key \"stop\"");
  }
}

TEST(Result, SuccessAndFailure) {
  Result<void> ok;
  EXPECT_TRUE(ok.ok());
  auto failed = Result<KWAny>::failure("unknown value: x");
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error(), "unknown value: x");
  // EXPECT_THROW also accepts classes derived from std::logic_error.
  EXPECT_THROW(failed.value(), std::logic_error);
  Result<KWAny> value(KWAny(3u));
  EXPECT_EQ(value.value(), KWAny(3u));
}

}  // namespace
}  // namespace kestrawl
