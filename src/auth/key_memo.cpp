#include "auth/key_memo.hpp"

namespace auth {

EVP_PKEY* KeyMemo::Key(std::string_view pemText, std::pmr::memory_resource* scratch) {
  if (held_ && pemText == pem_) return key_.get();
  // Forget first: should parsing or the copy fail half-way, no key stands for bytes it
  // was not parsed from.
  held_ = false;
  for (EvpPkeyCtxPtr& verifier : verifiers_) verifier.reset();  // they refer to key_
  key_ = LoadRsaPublicKey(pemText, scratch);
  pem_.assign(pemText);
  held_ = true;
  return key_.get();
}

}  // namespace auth
