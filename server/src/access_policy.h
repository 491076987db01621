// AccessPolicy: who may open a stream or post a file to kestrawl-vad-server.
//
// Tokens: with --token-file, every stream and file request carries one of the file's tokens, as
// "Authorization: Bearer TOKEN" or, for a browser's WebSocket (which cannot set headers), as the
// query parameter token=TOKEN; a wrong or missing one is refused with 401. Tokens are compared by
// their SHA-256 digests with CRYPTO_memcmp against every known token, so the time taken tells
// neither a token's bytes nor its length nor which one matched. A token is never logged or
// echoed.
//
// Origins: a browser sends Origin with a WebSocket upgrade and a cross-site POST; a page of another
// site must not reach the server with its visitor's network position. An Origin that is present
// must be listed with --allow-origin (exact "scheme://host[:port]", or "*" for any); without the
// option only the server's own origin is allowed (the page it serves: the Origin's host and
// port equal the request's Host, the scheme https exactly when the server runs TLS). Requests
// without Origin (programs, not browsers) pass this check.
//
// Threads: built [main thread]; the checks are const and [any thread].
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrawl::server {

class AccessPolicy {
 public:
  AccessPolicy() = default;
  AccessPolicy(const std::vector<std::string>& tokens, std::vector<std::string> allowedOrigins, bool tls);

  // The token file: one token per line; blank lines and lines starting with '#' are skipped,
  // spaces around a token are dropped. std::runtime_error naming the file when it cannot be read
  // or holds no token.
  static std::vector<std::string> readTokenFile(const std::string& path);

  bool requiresToken() const { return !digests_.empty(); }
  // `authorization`: the Authorization header's value (empty when absent); `queryToken`: the
  // token query parameter.
  bool tokenAccepted(std::string_view authorization, const std::optional<std::string>& queryToken) const;
  // `origin`: the Origin header's value (nothing when absent); `host`: the Host header's.
  bool originAllowed(const std::optional<std::string_view>& origin, std::string_view host) const;

 private:
  using Digest = std::array<unsigned char, 32>;
  static Digest digest(std::string_view token);

  std::vector<Digest> digests_;
  std::vector<std::string> allowedOrigins_;
  bool anyOrigin_ = false;
  bool tls_ = false;
};

}  // namespace kestrawl::server
