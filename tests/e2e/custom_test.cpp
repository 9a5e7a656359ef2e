// PUT /quiz/customization through the running binary, against the real database and store.

#include "e2e_fixture.hpp"

namespace e2e {
namespace {

constexpr char kCustom[] = "/quiz/customization";

TEST_F(ServiceTest, CustomizationStoresAllThreeKindsByteExact) {
  const std::string script = Binary(17u << 20, 1);  // above the single-put size
  const std::string style = "body { color: red; }";
  const std::string fontA = Binary(5000, 2), fontB = Binary(1, 3);
  // Spaces and two-byte UTF-8 letters, to check that a font's name reaches its key byte for byte.
  const std::string spaced = "My Font \xc3\xa9t\xc3\xa9.woff2";
  const Response r = Put(kCustom, {Quiz(),
                                   {"script", "main.js", script},
                                   {"style", "site.css", style},
                                   {"fonts", "fonts/A.woff", fontA},
                                   {"fonts", spaced, fontB}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "OK");
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");

  // Script and style keys are built from the quiz alone, so main.js and site.css leave no trace in
  // them. Fonts keep their own name but lose any folder: fonts/A.woff is stored as A.woff.
  const std::map<std::string, std::string> want = {
      {"tolvascript/" + qid_ + ".js", script},
      {"tolvastyle/" + qid_ + ".css", style},
      {"tolvafonts/" + qid_ + "/A.woff", fontA},
      {"tolvafonts/" + qid_ + "/" + spaced, fontB},
  };
  for (const auto& [key, content] : want) {
    const StoredObject o = GetObject(s3_, key);
    EXPECT_EQ(o.status, 200) << key;
    // Compared inside EXPECT_TRUE so that a mismatch does not print 17 MiB of binary data, as
    // EXPECT_EQ would.
    EXPECT_TRUE(o.body == content) << key << ": stored bytes differ";
    // The stored type is the same for every kind; it is not derived from the extension.
    EXPECT_EQ(o.contentType, "application/octet-stream") << key;
  }

  // A second upload replaces the stored script.
  const Response again = Put(kCustom, {Quiz(), {"script", "main.js", "v2"}});
  ASSERT_EQ(again.status, 200) << again.body;
  // The key is the same as for the first upload, so two bytes must fully replace the 17 MiB
  // object.
  EXPECT_EQ(GetObject(s3_, "tolvascript/" + qid_ + ".js").body, "v2");
}

TEST_F(ServiceTest, CustomizationWithoutAssetsAnswersOkButStillChecksTheQuiz) {
  // These parts have no file name, which makes them form values and not files. They are ignored
  // even under the names script, style and fonts, so the request counts as one without assets.
  const Response r = Put(kCustom, {Quiz(),
                                   {"script", std::nullopt, "value parts do not count"},
                                   {"style", std::nullopt, "nor here"},
                                   {"fonts", std::nullopt, "nor here"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "OK");
  EXPECT_EQ(GetObject(s3_, "tolvascript/" + qid_ + ".js").status, 404);
  EXPECT_TRUE(ListKeys(s3_, "tolvafonts/" + qid_ + "/").empty());

  // This quiz exists but belongs to another account. It is answered as if it did not exist, and
  // the script sent with it must not be stored under its key.
  const auto [otherId, otherQid] = rows_->Insert(NewAccountId());
  const Response other = Put(
      kCustom, {{"quiz", std::nullopt, std::to_string(otherId)}, {"script", "s.js", "not mine"}});
  EXPECT_EQ(other.status, 406);
  EXPECT_TRUE(other.body.starts_with("not exists quiz id provided ")) << other.body;
  EXPECT_EQ(GetObject(s3_, "tolvascript/" + otherQid + ".js").status, 404);

  // A missing quiz id has a status of its own, 424, apart from the 406 for a quiz the caller does
  // not own.
  const Response noQuiz = Put(kCustom, {{"script", "s.js", "x"}});
  EXPECT_EQ(noQuiz.status, 424);
  EXPECT_EQ(noQuiz.body, "no quiz id provided");
}

// A quiz has one script and one style, and the first part of each wins. Fonts are told apart by
// name and the last part wins. F.ttf comes twice with G.ttf in between, so three font parts give
// two objects, and comparing only neighbouring parts would not be enough.
TEST_F(ServiceTest, CustomizationKeepsFirstScriptAndStyleAndLaterDuplicateFont) {
  const Response r = Put(kCustom, {Quiz(),
                                   {"script", "1.js", "first script"},
                                   {"script", "2.js", "second script"},
                                   {"style", "1.css", "first style"},
                                   {"style", "2.css", "second style"},
                                   {"fonts", "F.ttf", "old font"},
                                   {"fonts", "G.ttf", "other font"},
                                   {"fonts", "F.ttf", "new font"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(GetObject(s3_, "tolvascript/" + qid_ + ".js").body, "first script");
  EXPECT_EQ(GetObject(s3_, "tolvastyle/" + qid_ + ".css").body, "first style");
  EXPECT_EQ(GetObject(s3_, "tolvafonts/" + qid_ + "/F.ttf").body, "new font");
  EXPECT_EQ(GetObject(s3_, "tolvafonts/" + qid_ + "/G.ttf").body, "other font");
  EXPECT_EQ(ListKeys(s3_, "tolvafonts/" + qid_ + "/").size(), 2u);
}

TEST_F(ServiceTest, CustomizationFontNamesTheWriterRefuses) {
  // "tolvafonts/" + qid + "/" is 48 bytes, so a 1025-byte name is far past the key limit.
  const std::string longName(1025, 'f');
  const Response r = Put(kCustom, {Quiz(),
                                   {"script", "s.js", "script"},
                                   {"fonts", longName, "too long"},
                                   {"fonts", "..", "dot dot"},
                                   // Both names are empty once the folder is dropped: one
                                   // font (the later) that must not become the folder's key.
                                   {"fonts", "a/", "folder"},
                                   {"fonts", "/", "root"},
                                   {"fonts", "fine.woff", "fine"}});
  // One refused font makes the whole answer a 500, even though other parts of the same request are
  // stored.
  ASSERT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.Header("content-type"), "application/json");
  const auto texts = AsArray(r.body);
  // Four refused parts give three texts, because a/ and / both shrink to the empty name and count
  // as one font. The third text, for the two dots, is counted here but its wording is not checked
  // below.
  ASSERT_EQ(texts.size(), 3u) << r.body;
  for (const char* text : {"Object name cannot be longer than 1024 characters",
                           "Object name with an empty last path segment is not supported"}) {
    EXPECT_EQ(std::count(texts.begin(), texts.end(), text), 1) << r.body;
  }
  // Font failures have no arrow and label after the text, unlike script and style failures.
  for (const auto& t : texts) EXPECT_EQ(t.find(" => "), std::string::npos) << t;
  // The rest of the request was stored.
  EXPECT_EQ(GetObject(s3_, "tolvascript/" + qid_ + ".js").body, "script");
  EXPECT_EQ(GetObject(s3_, "tolvafonts/" + qid_ + "/fine.woff").body, "fine");
  // Only fine.woff may be listed. An object stored under the empty name would have the prefix
  // itself as its key and would show up here as a second entry.
  EXPECT_EQ(ListKeys(s3_, "tolvafonts/" + qid_ + "/").size(), 1u);
}

TEST_F(ServiceTest, CustomizationUnreachableStoreListsEveryFailureOnce) {
  // The second service gets a store address where connections are refused. Its database still
  // works, so the quiz check passes and the uploads are what fails.
  const testlib::RefusingPort nobody;
  auto dead = StartService("127.0.0.1:" + std::to_string(nobody.Port()));
  ASSERT_TRUE(dead->WaitReady()) << dead->Proc().Stderr();
  const Response r = PutForm(dead->Port(), kCustom, token_,
                             {Quiz(),
                              {"script", "s.js", "s"},
                              {"style", "s.css", "c"},
                              {"fonts", "a.woff", "a"},
                              {"fonts", "b.woff", "b"}});
  ASSERT_EQ(r.status, 500) << r.body;
  const auto texts = AsArray(r.body);
  // One text for each of the four files: the first failure does not stop the other uploads, and
  // none is reported twice.
  ASSERT_EQ(texts.size(), 4u) << r.body;
  // Only the ending is matched, since the text before it describes the connection failure and is
  // not fixed by this test.
  const auto count = [&](const std::string& suffix) {
    return std::count_if(texts.begin(), texts.end(),
                         [&](const std::string& t) { return t.ends_with(suffix); });
  };
  EXPECT_EQ(count(" => script upload"), 1);
  EXPECT_EQ(count(" => style upload"), 1);
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& t) { return t.find(" => ") == std::string::npos; }),
            2)
      << "font failures carry the writer's text unchanged";
}

}  // namespace
}  // namespace e2e
