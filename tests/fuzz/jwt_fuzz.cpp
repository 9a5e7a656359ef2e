// libFuzzer harness for the token and key decoders: whatever the bytes, no crash, no
// read out of bounds, no leak. The first byte picks the entry point.

#include "middleware/base64.hpp"
#include "middleware/jwt_verify.hpp"
#include "middleware/pem.hpp"
#include "middleware/rsa_key.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// A real RSA-2048 public key, so fuzzed tokens can get as far as the signature check.
constexpr std::string_view kKey = R"(-----BEGIN PUBLIC KEY-----
MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAmXNOWb9RDw2n5OujiH99
imFvxkhvI5zr8CxxfMkN389xh+rDerVsuW0SGFrC6Nvcc/o87Uqs0vZUouqGKuiX
hCyxtCY2nqacRa1Cx43KhhOajAU7Hx+hqp9sxEMk+kcYcxuGFA001D8t4hkwi5X1
R6KG3brlL7G3VXl6ggAQ+Dxjuzq32F1e8JEvN4hXEiNRnPAb//KLbphy2mFoe8MU
pgr+9HElA21oE73bMFaH1F65lEx6vJLhgbqWZC8tDnQ93DbqYgonvCi+tp9iPUZN
xGu4NTQJBTDKNYa5G2L/GR9z/10lBHonMuh7HwQLbYXDILuaz1BYNvMBTEVsrEiJ
2wIDAQAB
-----END PUBLIC KEY-----
)";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string out;
  switch (data[0] % 4) {
    case 0:
      (void)middleware::LoadRsaPublicKey(input);
      break;
    case 1: {
      auto bytes = std::span(data + 1, size - 1);
      if (auto numbers = middleware::ParseRsaPublicKeyDer(bytes)) {
        (void)middleware::NewRsaPublicKey(*numbers);
      }
      break;
    }
    case 2:
      (void)middleware::VerifyToken(input, kKey, 1'700'000'000);
      break;
    case 3:
      (void)middleware::DecodeBase64Url(input, out);
      (void)middleware::DecodePemBase64(input, out);
      (void)middleware::FirstPemBlock(input);
      break;
  }
  return 0;
}
