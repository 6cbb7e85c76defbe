// The run's record: JSON strings written and read back, SHA-256.
#include "test_util.h"

#include "record/json.h"
#include "record/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

TEST(JsonStringTest, EveryUnitComesBack) {
  struct Case {
    const char *name;
    WString text;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"plain", Wide("C:\\Users/x.exe"), "\"C:\\\\Users/x.exe\""},
      {"quote and controls", Wide("a\"b\n\t\x01"), "\"a\\\"b\\n\\t\\u0001\""},
      {"non-ASCII as itself", Wide("\xd0\xb4-\xe2\x82\xac"),
       "\"\xd0\xb4-\xe2\x82\xac\""},
      {"pair as one character", Wide("\xf0\x9f\x98\x80"),
       "\"\xf0\x9f\x98\x80\""},
      {"lone surrogates escaped", WString{0xDC80, 'x', 0xD800},
       "\"\\udc80x\\ud800\""},
      {"delete escaped", WString{0x7F}, "\"\\u007f\""},
      {"empty", WString(), "\"\""},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(row.name);
    std::string json = JsonString(row.text);
    EXPECT_EQ(json, row.json);
    JsonObject object;
    // The other members put a number, a boolean, a nested list and null around the string, so the
    // parser must read or step over each kind and still keep "k".
    ASSERT_TRUE(ParseJsonObject("{\"k\":" + json +
                                    ",\"n\":12,\"b\":true,"
                                    "\"l\":[1,{\"x\":[]}],\"z\":null}",
                                &object));
    EXPECT_EQ(object["k"].kind, JsonValue::String);
    EXPECT_EQ(object["k"].text, row.text);
    EXPECT_EQ(object["n"].number, 12);
    EXPECT_TRUE(object["b"].boolean);
    EXPECT_EQ(object["l"].kind, JsonValue::Other);
    EXPECT_EQ(object["z"].kind, JsonValue::Null);
  }
}

// Each line breaks one rule: nothing at all, an unclosed brace, text after the object, an array,
// an unknown escape, an invalid UTF-8 byte, a missing colon, a string cut off.
TEST(JsonStringTest, LinesThatAreNoObjectAreRefused) {
  for (const char *line :
       {"", "{", "{\"a\":1", "{\"a\":1}x", "[1]", "{\"a\":\"\\q\"}",
        "{\"a\":\"\xff\"}", "{\"a\" 1}", "{\"a\":\"cut"}) {
    SCOPED_TRACE(line);
    JsonObject object;
    EXPECT_FALSE(ParseJsonObject(line, &object));
  }
}

TEST(Sha256Test, KnownDigests) {
  struct Case {
    std::string data;
    const char *digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // 55, 56 and 64 bytes: where the padding needs one block or two.
      {std::string(55, 'x'), nullptr},
      {std::string(56, 'x'), nullptr},
      {std::string(64, 'x'), nullptr},
  };
  for (const Case &row : cases) {
    // Traced by size rather than content, since one row holds a million bytes.
    SCOPED_TRACE(row.data.size());
    Sha256 whole;
    Sha256Begin(whole);
    Sha256Add(whole, row.data.data(), row.data.size());
    std::string digest = Sha256End(whole);
    if (row.digest != nullptr) {
      EXPECT_EQ(digest, row.digest);
    }
    // Fed in uneven pieces, the digest is the same.
    Sha256 pieces;
    Sha256Begin(pieces);
    // Pieces of 7 straddle the 64-byte blocks: 64 bytes go in as nine pieces of 7 and one of 1, a
    // million as 142857 pieces of 7 and one of 1.
    for (size_t at = 0; at < row.data.size(); at += 7)
      Sha256Add(pieces, row.data.data() + at,
                std::min<size_t>(7, row.data.size() - at));
    EXPECT_EQ(Sha256End(pieces), digest);
  }
}
