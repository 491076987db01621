// Shared string constants of the host: category words of node types and the keys and type words
// of event schemas. Extensions copy these rather than spelling the words themselves.
#pragma once

namespace kestrawl::constants {

namespace categories {
inline constexpr const char* kVoice = "Voice";
inline constexpr const char* kAI = "AI";
inline constexpr const char* kAudio = "Audio";
}  // namespace categories

namespace schema {
inline constexpr const char* kName = "name";
inline constexpr const char* kDescription = "description";
inline constexpr const char* kType = "type";
inline constexpr const char* kData = "data";
}  // namespace schema

namespace types {
inline constexpr const char* kInt = "int";
inline constexpr const char* kFloat = "float";
inline constexpr const char* kString = "string";
}  // namespace types

}  // namespace kestrawl::constants
