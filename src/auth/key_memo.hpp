#pragma once
// KeyMemo: the key parsed from the last text of the key variable that one event loop saw.
// The variable is still read for every request; only the work of turning its text into
// a key (decoding, building the key, OpenSSL's Montgomery set-up on first use) is kept,
// and only for the very bytes it was done for. Not thread-safe: each loop holds its own
// (core::PerLoop), so that no lock sits on the request path.

#include "auth/rsa_key.hpp"

#include <array>
#include <cstddef>
#include <memory_resource>
#include <string>
#include <string_view>

namespace auth {

class KeyMemo {
 public:
  /// The key of `pemText`: the one parsed last when `pemText` is byte for byte the text it
  /// was parsed from, else parsed now (through `scratch`) and kept in its place. Null when
  /// the text holds no RSA public key. The key stays valid until the next call.
  EVP_PKEY* Key(std::string_view pemText, std::pmr::memory_resource* scratch);

  /// Slots for verify operations set up for the held key, one per signature algorithm
  /// (`algorithm` < kVerifierSlots, the verifier's own numbering): empty until the verifier
  /// stores one, emptied whenever another key is parsed. Setting one up costs a provider
  /// fetch and the parsing of its parameters, which a held key need not pay again.
  static constexpr std::size_t kVerifierSlots = 6;
  EvpPkeyCtxPtr& Verifier(std::size_t algorithm) { return verifiers_.at(algorithm); }

 private:
  std::string pem_;  // the text key_ was parsed from
  EvpPkeyPtr key_;   // null for a text that held no key
  bool held_ = false;
  std::array<EvpPkeyCtxPtr, kVerifierSlots> verifiers_;  // for key_ only
};

}  // namespace auth
