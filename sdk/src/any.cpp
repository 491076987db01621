/*
 * Implements the library's dynamic values: a string-keyed map, a tagged value that can hold such a
 * map, and a payload that is rewritten in place between uses. Reads of a map go through one
 * expression that substitutes a shared empty storage when the map has none, while writers create
 * storage first. Strict access throws when the held kind differs; conversion goes through a few
 * helpers that accept a change of kind only within set limits. Both report failure by exception:
 * std::invalid_argument for an unsuitable kind, a NaN, an infinity or a fraction,
 * std::out_of_range for a number that does not fit.
 */
#include "kestrawl/any.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace kestrawl {

// ---- KWAnyMap ---------------------------------------------------------------------------------

KWAnyMap::KWAnyMap() : entries_(std::make_unique<Storage>()) {}
KWAnyMap::KWAnyMap(std::initializer_list<std::pair<const std::string, KWAny>> entries)
    : entries_(std::make_unique<Storage>(entries.begin(), entries.end())) {}
KWAnyMap::KWAnyMap(const KWAnyMap& other) : entries_(std::make_unique<Storage>(*other.entries_)) {}
// A moved-from map is a valid empty map (null storage reads as empty).
KWAnyMap::KWAnyMap(KWAnyMap&& other) noexcept : entries_(std::move(other.entries_)) {}
KWAnyMap& KWAnyMap::operator=(const KWAnyMap& other) {
  if (this != &other) entries_ = std::make_unique<Storage>(*other.entries_);
  return *this;
}
// Swapping allocates nothing, which keeps this noexcept; the target's old entries live on in
// `other` until it is destroyed or reassigned.
KWAnyMap& KWAnyMap::operator=(KWAnyMap&& other) noexcept {
  std::swap(entries_, other.entries_);
  return *this;
}
KWAnyMap::~KWAnyMap() = default;

namespace {
// One immutable storage stands in for every map whose pointer is null. It must stay const, since a
// write through it would show up in all such maps.
const KWAnyMap::Storage& emptyStorage() {
  static const KWAnyMap::Storage empty;
  return empty;
}
}  // namespace

// Yields a reference, not a copy, so begin() and end() of a map without storage both come from the
// same static object and can be compared.
#define KW_ENTRIES (entries_ ? *entries_ : emptyStorage())

KWAny KWAnyMap::at(std::string_view key) const {
  if (const KWAny* value = find(key)) return *value;
  throw std::out_of_range("KWAnyMap: no entry with key \"" + std::string(key) + "\"");
}

// The pointer refers to the entry inside the map, so it dangles once that entry is erased or the
// map is destroyed.
const KWAny* KWAnyMap::find(std::string_view key) const {
  const auto& entries = KW_ENTRIES;
  auto it = entries.find(key);
  return it == entries.end() ? nullptr : &it->second;
}

bool KWAnyMap::contains(std::string_view key) const { return find(key) != nullptr; }

void KWAnyMap::set(std::string key, KWAny value) {
  // A moved-from map has no storage; creating it here makes such a map usable again.
  if (!entries_) entries_ = std::make_unique<Storage>();
  entries_->insert_or_assign(std::move(key), std::move(value));
}

bool KWAnyMap::erase(std::string_view key) {
  if (!entries_) return false;
  auto it = entries_->find(key);
  if (it == entries_->end()) return false;
  entries_->erase(it);
  return true;
}

std::size_t KWAnyMap::size() const { return KW_ENTRIES.size(); }
bool KWAnyMap::empty() const { return KW_ENTRIES.empty(); }
KWAnyMap::const_iterator KWAnyMap::begin() const { return KW_ENTRIES.begin(); }
KWAnyMap::const_iterator KWAnyMap::end() const { return KW_ENTRIES.end(); }

bool operator==(const KWAnyMap& a, const KWAnyMap& b) {
  const auto& x = a.entries_ ? *a.entries_ : emptyStorage();
  const auto& y = b.entries_ ? *b.entries_ : emptyStorage();
  return x == y;
}

#undef KW_ENTRIES

// ---- ReusablePayload --------------------------------------------------------------------------

ReusablePayload::ReusablePayload(KWAnyMap entries) : map_(std::make_shared<KWAnyMap>(std::move(entries))) {
  // set() dereferences the storage without a null check, so a payload built from a moved-from map
  // needs one made here.
  if (!map_->entries_) map_->entries_ = std::make_unique<KWAnyMap::Storage>();
  data_.value_ = KWAny::MapPtr(map_);
}

void ReusablePayload::set(std::string_view key, const KWAny& value) {
  // map_ and data_ are two holders; a third is a copy that someone kept.
  if (map_.use_count() > 2) {
    // The kept copy goes on showing the old values, because the write below lands in a fresh map.
    // map_ and data_ must be switched together, or data_ would go on presenting the old map.
    map_ = std::make_shared<KWAnyMap>(*map_);
    data_.value_ = KWAny::MapPtr(map_);
  }
  // The set of keys is fixed at construction: an unknown key throws instead of being inserted.
  const auto it = map_->entries_->find(key);
  if (it == map_->entries_->end()) {
    throw std::out_of_range("ReusablePayload: no entry with key \"" + std::string(key) + "\"");
  }
  it->second = value;
}

// ---- KWAny ------------------------------------------------------------------------------------

const char* KWAny::kindName(Kind kind) {
  switch (kind) {
    case Kind::Empty: return "empty";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::UInt: return "unsigned int";
    case Kind::Float: return "float";
    case Kind::Double: return "double";
    case Kind::String: return "string";
    case Kind::Map: return "map";
  }
  return "unknown";
}

// Kinds must match before values are compared, so int 1 and unsigned int 1 are unequal. Maps are
// compared by content, since comparing the pointers would only tell whether both values share one
// map.
bool operator==(const KWAny& a, const KWAny& b) {
  if (a.value_.index() != b.value_.index()) return false;
  if (a.kind() == KWAny::Kind::Map) return *std::get<KWAny::MapPtr>(a.value_) == *std::get<KWAny::MapPtr>(b.value_);
  return a.value_ == b.value_;
}

namespace {

[[noreturn]] void cannotConvert(KWAny::Kind kind, const char* wanted) {
  throw std::invalid_argument(std::string("KWAny: cannot convert a value of kind ") + KWAny::kindName(kind) + " to " +
                              wanted);
}

[[noreturn]] void wrongKind(KWAny::Kind kind, const char* wanted) {
  throw std::invalid_argument(std::string("KWAny: holds a value of kind ") + KWAny::kindName(kind) + ", not " + wanted);
}

std::string numberText(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

// Kept apart from the double overload so that the shortest text that reads back as the same float
// is chosen: 0.1f gives "0.1", whereas widened to double it would give "0.10000000149011612".
std::string numberText(float value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

// Converts a floating value to an integer type exactly, or says why it cannot.
template <typename Int>
Int integerFromFloating(double value, const char* wanted, const std::string& text) {
  // Tested first because infinity equals its own truncation and would pass the fraction test,
  // while NaN would fail it with a misleading message.
  if (std::isnan(value) || std::isinf(value))
    throw std::invalid_argument("KWAny: cannot convert " + text + " to " + wanted);
  if (value != std::trunc(value))
    throw std::invalid_argument("KWAny: cannot convert " + text + " to " + wanted + " without losing its fraction");
  // The range is tested on doubles: both limits of int and unsigned int are exact in a double.
  if (value < static_cast<double>(std::numeric_limits<Int>::min()) ||
      value > static_cast<double>(std::numeric_limits<Int>::max()))
    throw std::out_of_range("KWAny: " + text + " is out of the range of " + wanted);
  // Converting an out-of-range floating value is undefined behaviour, so the cast must stay behind
  // the range test. For example, 3000000000.0 passes for unsigned int but throws for int, and 2.5
  // has already thrown above.
  return static_cast<Int>(value);
}

// Widening to long long first lets int and unsigned int share one signed comparison: -1 wanted as
// unsigned int throws instead of wrapping to a large number.
template <typename Int>
Int integerFromInteger(long long value, const char* wanted) {
  if (value < static_cast<long long>(std::numeric_limits<Int>::min()) ||
      value > static_cast<long long>(std::numeric_limits<Int>::max()))
    throw std::out_of_range("KWAny: " + std::to_string(value) + " is out of the range of " + wanted);
  return static_cast<Int>(value);
}

template <typename Int>
Int toInteger(const KWAny& any, const char* wanted) {
  switch (any.kind()) {
    case KWAny::Kind::Bool: return static_cast<Int>(any.get<bool>() ? 1 : 0);
    case KWAny::Kind::Int: return integerFromInteger<Int>(any.get<int>(), wanted);
    case KWAny::Kind::UInt: return integerFromInteger<Int>(any.get<unsigned int>(), wanted);
    case KWAny::Kind::Float:
      return integerFromFloating<Int>(any.get<float>(), wanted, "float " + numberText(any.get<float>()));
    case KWAny::Kind::Double:
      return integerFromFloating<Int>(any.get<double>(), wanted, "double " + numberText(any.get<double>()));
    // Empty values, strings and maps end here; a string is not parsed, so "5" does not convert to
    // 5.
    default: cannotConvert(any.kind(), wanted);
  }
}

}  // namespace

#define KW_GET(T, KIND, NAME)                          \
  template <>                                          \
  const T& KWAny::get<T>() const {                     \
    if (kind() != Kind::KIND) wrongKind(kind(), NAME); \
    return std::get<T>(value_);                        \
  }
KW_GET(bool, Bool, "bool")
KW_GET(int, Int, "int")
KW_GET(unsigned int, UInt, "unsigned int")
KW_GET(float, Float, "float")
KW_GET(double, Double, "double")
KW_GET(std::string, String, "string")
#undef KW_GET

template <>
const KWAnyMap& KWAny::get<KWAnyMap>() const {
  if (kind() != Kind::Map) wrongKind(kind(), "map");
  return *std::get<MapPtr>(value_);
}

template <>
bool KWAny::convert<bool>() const {
  if (kind() == Kind::Bool) return get<bool>();
  const int value = toInteger<int>(*this, "bool");
  if (value != 0 && value != 1) throw std::out_of_range("KWAny: " + std::to_string(value) + " is not a bool (0 or 1)");
  return value == 1;
}

template <>
int KWAny::convert<int>() const {
  return toInteger<int>(*this, "int");
}

template <>
unsigned int KWAny::convert<unsigned int>() const {
  return toInteger<unsigned int>(*this, "unsigned int");
}

template <>
double KWAny::convert<double>() const {
  switch (kind()) {
    case Kind::Bool: return get<bool>() ? 1.0 : 0.0;
    case Kind::Int: return get<int>();
    case Kind::UInt: return get<unsigned int>();
    case Kind::Float: return get<float>();
    case Kind::Double: return get<double>();
    default: cannotConvert(kind(), "double");
  }
}

template <>
float KWAny::convert<float>() const {
  if (kind() == Kind::Double) {
    const double value = get<double>();
    // Only finite values are checked, so infinities and NaN carry over to float, while 1e39
    // throws. Precision may still be lost silently, as the cast rounds.
    if (std::isfinite(value) && std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))
      throw std::out_of_range("KWAny: double " + numberText(value) + " is out of the range of float");
    return static_cast<float>(value);
  }
  if (kind() == Kind::Float) return get<float>();
  // Integers reach float through double and are rounded without an error: 16777217 becomes
  // 16777216.
  return static_cast<float>(convert<double>());
}

template <>
std::string KWAny::convert<std::string>() const {
  switch (kind()) {
    case Kind::String: return get<std::string>();
    case Kind::Bool: return get<bool>() ? "true" : "false";
    case Kind::Int: return std::to_string(get<int>());
    case Kind::UInt: return std::to_string(get<unsigned int>());
    case Kind::Float: return numberText(get<float>());
    case Kind::Double: return numberText(get<double>());
    default: cannotConvert(kind(), "string");
  }
}

}  // namespace kestrawl
