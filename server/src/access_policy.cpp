/*
 * Decides whether a request may proceed from its token and its browser origin. The constructor
 * reduces the tokens to SHA-256 digests, so later checks compare values of one fixed length. With
 * no digests tokenAccepted lets all requests through, while an empty origin list makes
 * originAllowed compare the Origin with the server's own scheme and the Host header.
 */
#include "access_policy.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

namespace kestrawl::server {

namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

AccessPolicy::AccessPolicy(const std::vector<std::string>& tokens, std::vector<std::string> allowedOrigins, bool tls)
    : allowedOrigins_(std::move(allowedOrigins)), tls_(tls) {
  for (const std::string& token : tokens) digests_.push_back(digest(token));
  // Searches the member, since the parameter has been moved from.
  anyOrigin_ = std::find(allowedOrigins_.begin(), allowedOrigins_.end(), "*") != allowedOrigins_.end();
}

std::vector<std::string> AccessPolicy::readTokenFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("--token-file " + path + ": cannot be read");
  std::vector<std::string> tokens;
  std::string line;
  while (std::getline(file, line)) {
    // Trimming also removes the '\r' of CRLF files, and an indented '#' still starts a comment.
    // The view points into line, so the token is copied before the next getline.
    const std::string_view token = trimmed(line);
    if (token.empty() || token.front() == '#') continue;
    tokens.emplace_back(token);
  }
  // The loop also ends on a read error, and bad() tells that from a normal end of file.
  if (file.bad()) throw std::runtime_error("--token-file " + path + ": read error");
  if (tokens.empty()) throw std::runtime_error("--token-file " + path + ": holds no token");
  return tokens;
}

AccessPolicy::Digest AccessPolicy::digest(std::string_view token) {
  Digest out{};
  unsigned int length = 0;
  if (EVP_Digest(token.data(), token.size(), out.data(), &length, EVP_sha256(), nullptr) != 1 || length != out.size()) {
    throw std::runtime_error("SHA-256 failed");
  }
  return out;
}

bool AccessPolicy::tokenAccepted(std::string_view authorization, const std::optional<std::string>& queryToken) const {
  if (digests_.empty()) return true;
  std::string_view offered;
  bool given = false;
  constexpr std::string_view kBearer = "bearer ";
  // A bearer header wins over the query token even when that one would match; another scheme, or
  // "Bearer " with nothing after it, falls through to the query.
  if (authorization.size() > kBearer.size() && equalsIgnoringCase(authorization.substr(0, kBearer.size()), kBearer)) {
    offered = trimmed(authorization.substr(kBearer.size()));
    given = true;
  } else if (queryToken) {
    offered = *queryToken;
    given = true;
  }
  if (!given || offered.empty()) return false;
  Digest mine{};
  try {
    mine = digest(offered);
  } catch (const std::exception&) {
    // A digest that cannot be computed refuses the request.
    return false;
  }
  // Every token is compared, matched or not.
  int matches = 0;
  // The |= has no short circuit, unlike ||, so a match does not end the comparing.
  for (const Digest& known : digests_) matches |= CRYPTO_memcmp(known.data(), mine.data(), mine.size()) == 0 ? 1 : 0;
  return matches != 0;
}

bool AccessPolicy::originAllowed(const std::optional<std::string_view>& origin, std::string_view host) const {
  if (!origin) return true;
  if (anyOrigin_) return true;
  // Once a list is given, the server's own origin passes only if listed.
  if (!allowedOrigins_.empty()) {
    return std::any_of(allowedOrigins_.begin(), allowedOrigins_.end(),
                       [&](const std::string& allowed) { return equalsIgnoringCase(allowed, *origin); });
  }
  const std::string_view scheme = tls_ ? "https://" : "http://";
  if (origin->size() <= scheme.size() || !equalsIgnoringCase(origin->substr(0, scheme.size()), scheme)) return false;
  return !host.empty() && equalsIgnoringCase(origin->substr(scheme.size()), trimmed(host));
}

}  // namespace kestrawl::server
