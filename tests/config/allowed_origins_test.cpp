// The allowed-origins setting: what a browser can send is accepted exactly, anything it
// could never send is refused with its reason, so a typo cannot silently allow nothing.

#include "config/allowed_origins.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Blank text gives an empty list rather than a failure. Spaces and tabs around entries are dropped
// and the order of entries is kept. A port is accepted as long as it is not the default of its own
// scheme, which is why 80 passes with https here and fails with http in the table of refusals.
TEST(AllowedOrigins, AcceptedLists) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"  ", {}},
      {"*", {"*"}},
      {" * ", {"*"}},
      {"https://quiz.example", {"https://quiz.example"}},
      {"http://127.0.0.1:8080,https://a.example:8443",
       {"http://127.0.0.1:8080", "https://a.example:8443"}},
      {"http://a.test ,\thttp://b.test", {"http://a.test", "http://b.test"}},
      {"http://[::1]:3000", {"http://[::1]:3000"}},
      {"http://localhost:65535", {"http://localhost:65535"}},
      {"https://a.example:80", {"https://a.example:80"}},  // not https's default port
      {"chrome-extension://abcdef", {"chrome-extension://abcdef"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = config::ParseAllowedOrigins(c.text);
    // Leaves the test at the first refused list, before the missing value could be dereferenced;
    // the traced text tells which case it was.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(AllowedOrigins, RefusedEntriesSayWhy) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The first case pins the whole message, with the entry in quotes before the reason; the rest
  // give a fragment of the reason. Ports are judged by spelling as well as value: 65535 passes
  // above, 0 and 65536 are out of range, and 080 is refused for its leading zero. One bad entry
  // refuses the whole list, as the empty one between two good origins shows.
  const std::vector<Case> cases = {
      {"https://quiz.example/",
       "\"https://quiz.example/\" is not an origin: an origin has no path, query, fragment or "
       "user name"},
      {"https://quiz.example?x", "an origin has no path"},
      {"https://user@quiz.example", "an origin has no path"},
      {"quiz.example", "expected scheme://host[:port]"},
      {"://quiz.example", "expected scheme://host[:port]"},
      {"HTTPS://quiz.example", "browsers send the scheme in lower case"},
      {"https://Quiz.example", "browsers send host names in lower case"},
      {"http://[::A]", "browsers send host names in lower case"},
      {"https://", "the host is empty"},
      {"http://:80", "the host is empty"},
      {"http://a b", "the host holds a character"},
      {"http://a.test:", "the port is empty"},
      {"http://a.test:0", "not a number from 1 to 65535"},
      {"http://a.test:65536", "not a number from 1 to 65535"},
      {"http://a.test:080", "not a number from 1 to 65535"},
      {"http://a.test:8x", "not a number from 1 to 65535"},
      {"http://a.test:80", "browsers leave out the default port"},
      {"https://a.test:443", "browsers leave out the default port"},
      {"http://[::1", "lacks its closing"},
      {"http://[::1]x", "expected \":\" and a port"},
      {"1http://a.test", "the scheme holds a character"},
      {"null", "the opaque origin \"null\""},
      {"http://a.test,,http://b.test", "an entry between commas is empty"},
      {"http://a.test,", "an entry between commas is empty"},
      {"*,http://a.test", "\"*\" allows every origin and stands alone"},
      {"http://a.test, *", "\"*\" allows every origin and stands alone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = config::ParseAllowedOrigins(c.text);
    ASSERT_FALSE(got.has_value());
    // A substring search, so a case holds whichever entry the message quotes around the reason.
    EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
  }
}

}  // namespace
