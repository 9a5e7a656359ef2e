// Key rotation, through the running service.

#include "e2e_fixture.hpp"

#include <gtest/gtest.h>

namespace e2e {
namespace {

// A token from the current key, one from the next key, one from a key of neither; each
// row a service with PUBLIC_ACCESS_NEXT_KEY as given (unset, empty, the next key).
class KeyRotation : public ServiceTest {};

TEST_F(KeyRotation, TokenOfEitherKeyPasses) {
  const TokenSigner next, stranger;
  struct Case {
    const char* name;
    std::optional<std::string> nextKey;
    int currentStatus, nextStatus;
  };
  const Case cases[] = {
      {"NextKeyUnset", std::nullopt, 200, 401},
      {"NextKeyEmpty", "", 200, 401},
      {"NextKeySet", next.PublicKeyPem(), 200, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceOptions o = Options(s3_);
    if (c.nextKey) o.extraEnv["PUBLIC_ACCESS_NEXT_KEY"] = *c.nextKey;
    Service service(o);
    ASSERT_TRUE(service.WaitReady()) << service.Proc().Stderr();
    const std::vector<Part> parts = {Quiz(), {"image", "a.png", "A"}};
    const auto put = [&](const TokenSigner& by) {
      return PutForm(service.Port(), "/quiz/putImages", by.Token(account_), parts);
    };
    const Response current = put(signer_);
    EXPECT_EQ(current.status, c.currentStatus) << current.body;
    const Response byNext = put(next);
    EXPECT_EQ(byNext.status, c.nextStatus) << byNext.body;
    if (c.nextStatus == 401) {
      EXPECT_EQ(byNext.body, "invalid JWT");
    }
    const Response neither = put(stranger);
    EXPECT_EQ(neither.status, 401);
    EXPECT_EQ(neither.body, "invalid JWT");
  }
}

}  // namespace
}  // namespace e2e
