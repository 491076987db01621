// KWAny and KWAnyMap: the host's variant value and its key-ordered map.
//
// Main idea: every value that crosses the host boundary (configuration, node values, action
// parameters, event payloads and schemas) is a KWAny. A KWAny holds nothing or one value of a
// small set of kinds; KWAnyMap maps strings to KWAny in ascending key order.
//
// Usual scenarios:
//   KWAnyMap config{{"frameSize", KWAny(1024)}, {"threshold", KWAny(0.6f)}};
//   int frameSize = config.at("frameSize").convert<int>();
//   for (const auto& [key, value] : config) { ... }   // ascending key order
//
// Conversions (convert<T>, T = int, unsigned int, float, double, bool, std::string):
//   - between the numeric kinds (int, unsigned int, float, double, bool as 0/1) when the value
//     fits the target: a value outside the target's range throws std::out_of_range naming the
//     value (a negative number to unsigned int, 3e9 to int, 1e39 to float);
//   - a fraction for an integer target is refused with std::invalid_argument: 2.5 never becomes 2
//     silently (2.0 converts to 2); NaN and infinities never convert to an integer;
//   - to std::string: text as stored, a number as its decimal text (floats in the shortest form
//     that reads back to the same value), bool as "true"/"false";
//   - anything else (text to a number, a map to a scalar, empty to anything) throws
//     std::invalid_argument naming the stored kind and the wanted type.
//
// Threads: a KWAny is a value; distinct objects may be used on distinct threads. Copies of a map
// share its immutable storage, so copying is cheap and never allocates the map again.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrawl {

class KWAny;
class ReusablePayload;

// A string-keyed map of KWAny, ordered by key (ascending, byte-wise).
class KWAnyMap {
 public:
  using Storage = std::map<std::string, KWAny, std::less<>>;
  using value_type = Storage::value_type;
  using const_iterator = Storage::const_iterator;

  KWAnyMap();
  KWAnyMap(std::initializer_list<std::pair<const std::string, KWAny>> entries);
  KWAnyMap(const KWAnyMap&);
  KWAnyMap(KWAnyMap&&) noexcept;
  KWAnyMap& operator=(const KWAnyMap&);
  KWAnyMap& operator=(KWAnyMap&&) noexcept;
  ~KWAnyMap();

  // A copy of the value under `key`; std::out_of_range naming the key when there is none.
  KWAny at(std::string_view key) const;
  // The value under `key`, or nullptr.
  const KWAny* find(std::string_view key) const;
  bool contains(std::string_view key) const;
  // Inserts or replaces.
  void set(std::string key, KWAny value);
  bool erase(std::string_view key);

  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;

  friend bool operator==(const KWAnyMap& a, const KWAnyMap& b);

 private:
  friend class ReusablePayload;
  std::unique_ptr<Storage> entries_;
};

class KWAny {
 public:
  enum class Kind { Empty, Bool, Int, UInt, Float, Double, String, Map };

  KWAny() = default;
  KWAny(bool value) : value_(value) {}
  KWAny(int value) : value_(value) {}
  KWAny(unsigned int value) : value_(value) {}
  KWAny(float value) : value_(value) {}
  KWAny(double value) : value_(value) {}
  KWAny(const char* text) : value_(std::string(text)) {}
  KWAny(std::string text) : value_(std::move(text)) {}
  KWAny(std::string_view text) : value_(std::string(text)) {}
  KWAny(KWAnyMap map) : value_(std::make_shared<const KWAnyMap>(std::move(map))) {}

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool isEmpty() const { return kind() == Kind::Empty; }

  // The stored value, which must be of exactly type T (bool, int, unsigned int, float, double,
  // std::string, KWAnyMap); std::invalid_argument otherwise.
  template <typename T>
  const T& get() const;

  // The stored value converted to T (see the conversion rules at the top of this header).
  template <typename T>
  T convert() const;

  // "empty", "bool", "int", "unsigned int", "float", "double", "string" or "map".
  static const char* kindName(Kind kind);

  friend bool operator==(const KWAny& a, const KWAny& b);

 private:
  friend class ReusablePayload;
  using MapPtr = std::shared_ptr<const KWAnyMap>;
  std::variant<std::monostate, bool, int, unsigned int, float, double, std::string, MapPtr> value_;
};

// A map payload built once and emitted again and again with new values under the same keys, so
// that an event on the audio thread builds no map (EventEmitter::emitEvent takes data()).
//
//   ReusablePayload ended(KWAnyMap{{"start", KWAny(0)}, {"end", KWAny(0)}});   // [main thread]
//   ended.set("start", KWAny(start));                                          // per emission
//   ended.set("end", KWAny(end));
//   emitEvent("speechEnded", ended.data());
//
// Copy on write: a listener that keeps a copy of data() (a KWAny shares the map) keeps the values
// it was given; the next set() then copies the map first (allocating) instead of changing the
// kept one. While no copy is kept, set() allocates nothing for a key the payload was built with
// and a value that holds no string or map.
//
// Threads: one thread at a time; data() stays valid until the next set().
class ReusablePayload {
 public:
  explicit ReusablePayload(KWAnyMap entries);
  ReusablePayload(const ReusablePayload&) = delete;
  ReusablePayload& operator=(const ReusablePayload&) = delete;

  // Replaces the value of an entry the payload was built with; std::out_of_range naming `key`
  // for any other key.
  void set(std::string_view key, const KWAny& value);
  const KWAny& data() const { return data_; }

 private:
  std::shared_ptr<KWAnyMap> map_;
  KWAny data_;  // shares map_
};

template <>
const bool& KWAny::get<bool>() const;
template <>
const int& KWAny::get<int>() const;
template <>
const unsigned int& KWAny::get<unsigned int>() const;
template <>
const float& KWAny::get<float>() const;
template <>
const double& KWAny::get<double>() const;
template <>
const std::string& KWAny::get<std::string>() const;
template <>
const KWAnyMap& KWAny::get<KWAnyMap>() const;

template <>
bool KWAny::convert<bool>() const;
template <>
int KWAny::convert<int>() const;
template <>
unsigned int KWAny::convert<unsigned int>() const;
template <>
float KWAny::convert<float>() const;
template <>
double KWAny::convert<double>() const;
template <>
std::string KWAny::convert<std::string>() const;

}  // namespace kestrawl
