#pragma once
// Verification of a compact JSON Web Token (RFC 7515/7519) against an RSA public key
// given as PEM text. Only RS256/384/512 and PS256/384/512 can succeed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace auth {

class KeyMemo;

/// Encoded segments longer than this are refused before they are decoded or parsed.
inline constexpr size_t kMaxTokenSegment = 8192;

/// The claims the middleware needs from a verified token.
struct VerifiedClaims {
  /// "exp", unless absent or the number 0.
  std::optional<double> exp;
  /// "nbf", unless absent.
  std::optional<double> nbf;
  /// "id" when it is a JSON string (possibly empty).
  std::optional<std::string> id;
};

/// Checks, in order: three segments; header and claim set as unpadded base64url of JSON
/// objects; no "crit" header member (no extension is understood); "alg" one of the six
/// RSA names; the signature segment's base64url; the key
/// from `keyPem` (parsed only once all of that passed; with a `memo`, the memo's key for
/// exactly these bytes); the signature over the first two
/// segments as received; "exp" and "nbf" at `now` (seconds since the epoch), no leeway.
/// Null on any failure; the reason is deliberately not kept, since every failure gets
/// the same answer and nothing from the token may reach a log.
std::optional<VerifiedClaims> VerifyToken(std::string_view token, std::string_view keyPem,
                                          int64_t now, KeyMemo* memo = nullptr);

/// Whether the token of `claims` is valid at `now` by its "exp" and "nbf" (no leeway):
/// the last step of VerifyToken, which a check that reuses an earlier verification of the
/// very same token and key takes again at its own time.
bool TimeClaimsHold(const VerifiedClaims& claims, int64_t now);

/// A NumericDate in whole seconds, the fraction dropped (toward zero). Kept as a double
/// so a huge value stays huge instead of overflowing an integer.
double WholeSeconds(double numericDate);

}  // namespace auth
