// The checks made before any request: the endpoint, object keys, the proxy environment,
// and how the store's error answers are read.

#include "storage/endpoint.hpp"
#include "storage/object_key.hpp"
#include "storage/proxy.hpp"
#include "storage/s3_error.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using storage::Endpoint;

TEST(ParseEndpoint, Validation) {
  struct Case {
    const char* endpoint;
    bool prod;
    bool ok;
    const char* hostHeader;  // when ok
  };
  const Case cases[] = {
      {"127.0.0.1:9000", false, true, "127.0.0.1:9000"},
      {"127.0.0.1:9000/", false, true, "127.0.0.1:9000"},
      {"s3.example.com", false, true, "s3.example.com"},
      {"s3.example.com:80", false, true, "s3.example.com"},
      {"s3.example.com:443", true, true, "s3.example.com"},
      {"s3.example.com:443", false, true, "s3.example.com:443"},
      {"localhost:4568", false, true, "localhost:4568"},
      {"[::1]:9000", false, true, "[::1]:9000"},
      {"minio_1:9000", false, true, "minio_1:9000"},
      {"https://s3.example.com", true, false, nullptr},
      {"http://127.0.0.1:9000", false, false, nullptr},
      {"s3.example.com/bucket", false, false, nullptr},
      {"s3.example.com//", false, false, nullptr},
      {"", false, false, nullptr},
      {"s3.example.com:", false, false, nullptr},
      {"s3.example.com:0", false, false, nullptr},
      {"s3.example.com:65536", false, false, nullptr},
      {"s3.example.com:9x", false, false, nullptr},
      {"bad host", false, false, nullptr},
      {"-bad.example.com", false, false, nullptr},
      {"user@s3.example.com", false, false, nullptr},
      {"s3.example.com?x=1", false, false, nullptr},
      {"999.1.1.1", false, false, nullptr},
      {"::1", false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto ep = storage::ParseEndpoint(c.endpoint, c.prod);
    EXPECT_EQ(ep.has_value(), c.ok);
    if (ep && c.ok) {
      EXPECT_EQ(ep->HostHeader(), c.hostHeader);
      EXPECT_EQ(ep->tls, c.prod);
    }
    if (!c.ok && ep.has_error()) {
      EXPECT_NE(ep.error().Text().find("invalid S3 endpoint"), std::string::npos);
    }
  }
  // Credentials written into the endpoint never show in the failure text.
  for (const char* endpoint : {"https://key:hunter2@s3.example.com", "key:hunter2@s3.example.com",
                               "key:hunt@er2@s3.example.com/x"}) {
    SCOPED_TRACE(endpoint);
    auto ep = storage::ParseEndpoint(endpoint, false);
    ASSERT_FALSE(ep.has_value());
    EXPECT_EQ(ep.error().Text().find("hunt"), std::string::npos) << ep.error().Text();
    EXPECT_NE(ep.error().Text().find("***@s3.example.com"), std::string::npos) << ep.error().Text();
  }
}

TEST(ObjectKey, ChecksBeforeAnyRequest) {
  const std::string longest(1024, 'k');
  struct Case {
    std::string key;
    const char* failure;  // null when valid
  };
  const Case cases[] = {
      {"tolvaimages/q/abc", nullptr},
      {longest, nullptr},
      {longest + "k", "Object name cannot be longer than 1024 characters"},
      {std::string(1022, 'k') + "\xc3\xa9", nullptr},  // 1024 bytes, 1023 letters
      {"tolvafonts/q/My Font \xc3\xa9.woff", nullptr},
      {"tolvafonts/q/\xff.woff", "Object name with non UTF-8 strings are not supported"},
      {"tolvafonts/q/\xc3", "Object name with non UTF-8 strings are not supported"},
      {"tolvafonts/q/\xc0\xaf", "Object name with non UTF-8 strings are not supported"},
      {"tolvafonts/q/\xed\xa0\x80", "Object name with non UTF-8 strings are not supported"},
      {"tolvafonts/q/\xf0\x9f\x98\x80.ttf", nullptr},
      {"tolvafonts/q/.", "Object name with a \".\" or \"..\" path segment is not supported"},
      {"tolvafonts/q/..", "Object name with a \".\" or \"..\" path segment is not supported"},
      {"tolvafonts/q/../x", "Object name with a \".\" or \"..\" path segment is not supported"},
      {"tolvafonts/q/.hidden", nullptr},
      {"tolvafonts/q/...", nullptr},
      {"tolvafonts/q/a..b", nullptr},
      {"tolvafonts/q/", "Object name with an empty last path segment is not supported"},
      {"", "Object name with an empty last path segment is not supported"},
      {"tolvafonts/q//x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto st = storage::ValidateObjectKey(c.key);
    if (c.failure == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.failure);
    }
  }
  EXPECT_EQ(storage::ObjectPath("bkt", "tolvafonts/q/A b+\xc3\xa9"),
            "/bkt/tolvafonts/q/A%20b%2B%C3%A9");
  EXPECT_EQ(storage::ObjectPath("bkt", ""), "/bkt");
}

TEST(ProxySettings, FromEnvironment) {
  std::map<std::string, std::string> env = {
      {"HTTP_PROXY", "http://upper.example:3128"},
      {"http_proxy", "http://user:p%40ss@lower.example:8080/"},
      {"HTTPS_PROXY", "tunnel.example"},
      {"NO_PROXY", "internal.example, 10.0.0.5,.corp.example,store.example:9000"},
  };
  auto get = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto s = storage::ProxySettingsFromEnvironment(get);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  ASSERT_TRUE(s->http.has_value());
  EXPECT_EQ(s->http->Authority(), "lower.example:8080");             // lower case wins
  EXPECT_EQ(s->http->authorization.Reveal(), "Basic dXNlcjpwQHNz");  // user:p@ss
  ASSERT_TRUE(s->https.has_value());
  EXPECT_EQ(s->https->Authority(), "tunnel.example:80");

  struct Case {
    const char* host;
    std::uint16_t port;
    bool tls;
    bool proxied;
  };
  const Case cases[] = {
      {"s3.example.com", 80, false, true},         {"s3.example.com", 443, true, true},
      {"internal.example", 80, false, false},      {"a.internal.example", 80, false, false},
      {"xinternal.example", 80, false, true},      {"10.0.0.5", 9000, false, false},
      {"deep.sub.corp.example", 80, false, false}, {"corp.example", 80, false, false},
      {"store.example", 9000, false, false},       {"store.example", 9001, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + std::string(":") + std::to_string(c.port));
    Endpoint ep{c.host, c.port, c.tls};
    EXPECT_EQ(s->For(ep) != nullptr, c.proxied);
  }

  env = {{"https_proxy", "https://secure-proxy.example"}};
  auto refused = storage::ProxySettingsFromEnvironment(get);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("only http://"), std::string::npos);
  env = {{"NO_PROXY", "*"}, {"HTTP_PROXY", "proxy:1"}};
  auto all = storage::ProxySettingsFromEnvironment(get);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->For(Endpoint{"anything", 80, false}), nullptr);
  // The password never shows in a failure text.
  for (const char* url :
       {"http://user:hunter2@bad host:1", "https://user:hunter2@proxy.example",
        "socks5://user:hunter2@proxy.example:1080", "user:hunter2@https://proxy.example"}) {
    SCOPED_TRACE(url);
    env = {{"HTTP_PROXY", url}};
    auto bad = storage::ProxySettingsFromEnvironment(get);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Text().find("hunter2"), std::string::npos) << bad.error().Text();
  }
}

TEST(ErrorAnswers, MessageCodeAndRetryClass) {
  const std::string doc =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>AuthorizationHeaderMalformed"
      "</Code><Message>The region &apos;us-east-1&apos; is wrong; expecting &quot;eu-west-1"
      "&quot; &amp; more</Message><Region>eu-west-1</Region><RequestId>1</RequestId></Error>";
  const auto parsed = storage::ParseErrorDocument(doc);
  EXPECT_EQ(parsed.code, "AuthorizationHeaderMalformed");
  EXPECT_EQ(parsed.message, "The region 'us-east-1' is wrong; expecting \"eu-west-1\" & more");
  EXPECT_EQ(parsed.region, "eu-west-1");
  EXPECT_EQ(storage::AnswerFailure(400, parsed).Text(), parsed.message);
  EXPECT_EQ(storage::AnswerFailure(404, {"NoSuchBucket", "", ""}).Text(),
            "the store refused the request: NoSuchBucket (status 404)");
  EXPECT_EQ(storage::AnswerFailure(502, {}).Text(), "the store answered with status 502");
  EXPECT_TRUE(storage::ParseErrorDocument("<Result><Code>x</Code></Result>").code.empty());
  EXPECT_TRUE(storage::IsErrorDocument(
      "<?xml version=\"1.0\"?>\n<Error><Code>InternalError</Code></Error>"));
  EXPECT_FALSE(storage::IsErrorDocument("<CompleteMultipartUploadResult/>"));
  EXPECT_EQ(storage::XmlElementText("<LocationConstraint xmlns=\"x\">EU</LocationConstraint>",
                                    "LocationConstraint"),
            "EU");
  EXPECT_EQ(storage::XmlElementText("<LocationConstraint/>", "LocationConstraint"), "");

  for (int s : {429, 499, 500, 502, 503, 504, 520}) EXPECT_TRUE(storage::IsRetryableStatus(s)) << s;
  for (int s : {200, 301, 400, 403, 404, 409, 501})
    EXPECT_FALSE(storage::IsRetryableStatus(s)) << s;
  for (const char* c : {"SlowDown", "Throttling", "ThrottlingException", "RequestLimitExceeded",
                        "InternalError", "ServiceUnavailable", "RequestTimeout"}) {
    EXPECT_TRUE(storage::IsRetryableCode(c)) << c;
  }
  for (const char* c : {"AccessDenied", "NoSuchBucket", "SignatureDoesNotMatch", ""}) {
    EXPECT_FALSE(storage::IsRetryableCode(c)) << c;
  }
}

}  // namespace
