// Runtime basics: environment helpers, crypto (known vectors), base64, UUIDs and strict JSON.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "runtime/crypto.hpp"
#include "runtime/env.hpp"
#include "runtime/json.hpp"
#include "runtime/uuid.hpp"
#include "scoped_env.hpp"

using namespace virel;
using virel::testing::ScopedEnv;
using Opt = std::optional<std::string>;

namespace {

// Turns each pair of hex digits into one byte, so "0a1f" gives 0x0a, 0x1f. A single digit left at
// the end is dropped, and a pair that does not start with a number makes std::stoi throw.
crypto::Bytes from_hex(std::string_view hex) {
  crypto::Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Env, FirstNonEmptyTrimsAndSkipsBlanks) {
  // a and b are the raw values of the two variables, with nullopt for unset; value is the expected
  // trimmed result and name the variable it came from. Blank counts as unset, so " \t\n" falls
  // through to the second variable, while inner spaces as in "a b" are kept.
  struct Case {
    Opt a, b;
    Opt value;
    Opt name;
  };
  for (const Case& c : {
           Case{std::nullopt, std::nullopt, std::nullopt, std::nullopt},
           Case{" x ", "y", "x", "VIREL_TEST_ENV_A"},
           Case{"", "y", "y", "VIREL_TEST_ENV_B"},
           Case{" \t\n", " y\t", "y", "VIREL_TEST_ENV_B"},
           Case{std::nullopt, "  ", std::nullopt, std::nullopt},
           Case{"a b", std::nullopt, "a b", "VIREL_TEST_ENV_A"},
       }) {
    SCOPED_TRACE(c.a.value_or("<unset>") + "|" + c.b.value_or("<unset>"));
    ScopedEnv env;
    env.set("VIREL_TEST_ENV_A", c.a);
    env.set("VIREL_TEST_ENV_B", c.b);
    EXPECT_EQ(env::first_non_empty({"VIREL_TEST_ENV_A", "VIREL_TEST_ENV_B"}), c.value);
    // The named lookup must pick the same variable as the plain one, or none when both are blank.
    auto named = env::first_non_empty_named({"VIREL_TEST_ENV_A", "VIREL_TEST_ENV_B"});
    EXPECT_EQ(named ? Opt(named->name) : std::nullopt, c.name);
  }
  EXPECT_EQ(env::trim("  a b \r\n"), "a b");
  EXPECT_EQ(env::trim(""), "");
}

// The switch is on by default. Only 0, no, off and false turn it off, whatever their case and
// outer spaces. The match is on text and not on number, so "0.0" leaves it on.
TEST(Env, SwitchTable) {
  struct Case {
    Opt raw;
    bool on;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{"", true}, Case{"  ", true}, Case{"1", true},
                        Case{"yes", true}, Case{"on", true}, Case{"anything", true}, Case{"0", false},
                        Case{"no", false}, Case{"off", false}, Case{"false", false}, Case{" OFF ", false},
                        Case{"False", false}, Case{"nO", false}, Case{"0.0", true}}) {
    SCOPED_TRACE(c.raw.value_or("<unset>"));
    // The rule is checked once on a plain value and once through a real variable, so the two paths
    // cannot drift apart.
    EXPECT_EQ(env::switch_is_on(c.raw ? std::optional<std::string_view>(*c.raw) : std::nullopt), c.on);
    ScopedEnv env;
    env.set("VIREL_TEST_SWITCH", c.raw);
    EXPECT_EQ(env::switch_on("VIREL_TEST_SWITCH"), c.on);
  }
}

TEST(Crypto, Sha256KnownVectors) {
  EXPECT_EQ(crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // This input is 56 bytes long, so the padding and length no longer fit its 64-byte block and a
  // second block is needed.
  EXPECT_EQ(crypto::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A million bytes fill exactly 15625 blocks, which exercises the long run and a final block of
  // padding alone.
  std::string million(1000000, 'a');
  EXPECT_EQ(crypto::sha256_hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(crypto::hex_lower(crypto::sha256(std::string_view("abc"))), crypto::sha256_hex("abc"));
}

TEST(Crypto, AesGcmKnownVectorAndTamperDetection) {
  // NIST GCM test case 14 (256-bit key of zeros, 16 zero bytes of plaintext, zero IV).
  auto key = from_hex("0000000000000000000000000000000000000000000000000000000000000000");
  auto nonce = from_hex("000000000000000000000000");
  auto plain = from_hex("00000000000000000000000000000000");
  auto sealed = crypto::aes256gcm_seal(key, nonce, plain, {});
  ASSERT_TRUE(sealed) << sealed.error();
  // The sealed form is the ciphertext followed by the 16-byte tag: 16 bytes of plaintext give 32.
  // The two literals are those two halves.
  EXPECT_EQ(crypto::hex_lower(*sealed), "cea7403d4d606b6e074ec5d3baf39d18" "d0d1c8a799996bf0265b98b5d48ab919");
  auto opened = crypto::aes256gcm_open(key, nonce, *sealed, {});
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);

  // NIST GCM test case 16: with associated data.
  auto key16 = from_hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  auto iv16 = from_hex("cafebabefacedbaddecaf888");
  // The plaintext is 60 bytes, so the last cipher block is partial; the sealed result has 60 + 16
  // = 76 bytes.
  auto p16 = from_hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  auto aad16 = from_hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  auto s16 = crypto::aes256gcm_seal(key16, iv16, p16, aad16);
  ASSERT_TRUE(s16);
  EXPECT_EQ(crypto::hex_lower(*s16),
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
            "76fc6ece0f4e1768cddf8853bb2d551b");

  struct Tamper {
    const char* what;
    crypto::Bytes sealed, aad;
  };
  // Each altered input differs from the good one in a single respect. Byte 3 lies in the
  // ciphertext and the last byte in the tag, while ten bytes cannot even hold a tag.
  auto flipped = *s16;
  flipped[3] ^= 1;
  auto bad_tag = *s16;
  bad_tag.back() ^= 0x80;
  auto short_input = crypto::Bytes(s16->begin(), s16->begin() + 10);
  auto other_aad = aad16;
  other_aad[0] ^= 1;
  for (const Tamper& t : {Tamper{"ciphertext", flipped, aad16}, Tamper{"tag", bad_tag, aad16},
                          Tamper{"associated data", *s16, other_aad}, Tamper{"shorter than a tag", short_input, aad16}}) {
    EXPECT_FALSE(crypto::aes256gcm_open(key16, iv16, t.sealed, t.aad)) << t.what;
  }
  // AES-256-GCM takes a 32-byte key, and this call expects a 12-byte nonce; another length is an
  // error, not padded or cut.
  EXPECT_FALSE(crypto::aes256gcm_seal(from_hex("00"), nonce, plain, {})) << "short key";
  EXPECT_FALSE(crypto::aes256gcm_seal(key, from_hex("00"), plain, {})) << "short nonce";
}

TEST(Crypto, RandomBytesHaveTheLengthAndDiffer) {
  auto a = crypto::random_bytes(32);
  auto b = crypto::random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  // Asking for nothing succeeds with an empty result.
  auto none = crypto::random_bytes(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A broken generator is an error up to the caller, never a fixed value that looks random.
TEST(Crypto, AFailingRandomSourceFailsItsCallers) {
  crypto::fail_random_source_for_tests(true);
  auto bytes = crypto::random_bytes(16);
  auto id = uuid::new_v4();
  // The source is restored before the first ASSERT, because a failed ASSERT leaves the test at
  // once and later tests would then run with a failing generator.
  crypto::fail_random_source_for_tests(false);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "random: generator failed");
  ASSERT_FALSE(id) << *id;
  // The UUID error may add its own words but must still carry the generator's message.
  EXPECT_NE(id.error().find("random: generator failed"), std::string::npos) << id.error();
  auto after = uuid::new_v4();
  ASSERT_TRUE(after);
  EXPECT_TRUE(uuid::is_uuid_text(*after));
}

TEST(Base64, StandardRoundTripAndRfcVectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  for (const Case& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"}}) {
    EXPECT_EQ(crypto::base64_encode(std::string_view(c.plain)), c.encoded);
    auto decoded = crypto::base64_decode(c.encoded);
    ASSERT_TRUE(decoded) << c.encoded;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.plain);
  }
  // Every byte value goes through the round trip. 256 is 85 × 3 + 1, so the text also ends in
  // padding.
  crypto::Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  auto decoded = crypto::base64_decode(crypto::base64_encode(all));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, all);
}

TEST(Base64, StrictDecodingRefusesSloppyInput) {
  // The list covers missing, extra and misplaced padding, white space and the URL alphabet. "Zh=="
  // is refused because h leaves a set bit among the four unused ones, which would give "f" a
  // second spelling beside "Zg==".
  for (const char* bad : {"Zg", "Zg=", "Zm9v\n", " Zm9v", "Zm 9v", "Zm9-", "Zm9_", "Z===", "Zh==", "=Zm9", "Zg==Zg==", "Zm9v="}) {
    EXPECT_FALSE(crypto::base64_decode(bad)) << bad;
  }
}

TEST(Base64, UrlAlphabetWithoutPadding) {
  // These 24 bits split into the values 62, 63, 62, 63, the two places where the alphabets differ.
  crypto::Bytes bytes{0xfb, 0xff, 0xbf};
  EXPECT_EQ(crypto::base64url_encode(bytes), "-_-_");
  EXPECT_EQ(crypto::base64_encode(bytes), "+/+/");
  EXPECT_EQ(crypto::base64url_encode(crypto::Bytes{'f'}), "Zg");
  auto decoded = crypto::base64url_decode("-_-_");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, bytes);
  auto short_one = crypto::base64url_decode("Zm8");
  ASSERT_TRUE(short_one);
  EXPECT_EQ(std::string(short_one->begin(), short_one->end()), "fo");
  // A lone "Z" carries six bits, too few for a byte.
  for (const char* bad : {"Zg==", "+/+/", "Z", "Zh"}) EXPECT_FALSE(crypto::base64url_decode(bad)) << bad;
}

TEST(Uuid, TextCheckAndFreshIds) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The check accepts the 36-character hyphenated form in either case and does not ask for version
  // 4: the first sample has version digit 1.
  for (const Case& c : {Case{"123e4567-e89b-12d3-a456-426614174000", true}, Case{"123E4567-E89B-12D3-A456-426614174000", true},
                        Case{"123e4567e89b12d3a456426614174000", false}, Case{"123e4567-e89b-12d3-a456-42661417400", false},
                        Case{"123e4567-e89b-12d3-a456-4266141740000", false}, Case{"123e4567-e89b-12d3-a456_426614174000", false},
                        Case{"g23e4567-e89b-12d3-a456-426614174000", false}, Case{"{123e4567-e89b-12d3-a456-426614174000}", false},
                        Case{"../../etc/passwd-0000-0000-000000000000", false}, Case{"", false}}) {
    EXPECT_EQ(uuid::is_uuid_text(c.text), c.valid) << c.text;
  }
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto made = uuid::new_v4();
    ASSERT_TRUE(made);
    std::string id = *made;
    EXPECT_TRUE(uuid::is_uuid_text(id)) << id;
    // In the 8-4-4-4-12 layout, index 14 is the version digit and index 19 the variant, which must
    // be 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id, [&] { std::string l = id; for (auto& ch : l) ch = static_cast<char>(std::tolower(ch)); return l; }());
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Json, StrictParseRefusesDuplicatesAndTrailingText) {
  struct Case {
    const char* text;
    bool ok;
    const char* error_part;
  };
  // A key counts as a duplicate only within one object, so nested and sibling objects may reuse
  // it. Outer white space is allowed, a second value is not.
  for (const Case& c : {Case{R"({"a":1,"b":{"a":2}})", true, ""}, Case{R"([{"a":1},{"a":2}])", true, ""},
                        Case{R"({"a":1,"a":2})", false, "duplicate key \"a\""},
                        Case{R"({"x":{"k":1,"k":1}})", false, "duplicate key \"k\""},
                        Case{R"({"a":1} x)", false, ""}, Case{R"({"a":1}{"b":2})", false, ""},
                        Case{R"({"a":1,})", false, ""}, Case{"", false, ""}, Case{"  {\"a\" : 1}  \n", true, ""}}) {
    SCOPED_TRACE(c.text);
    auto parsed = json::parse_strict(c.text);
    auto ordered = json::parse_strict_ordered(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok);
    EXPECT_EQ(ordered.has_value(), c.ok);
    if (!parsed) {
      EXPECT_TRUE(parsed.error().starts_with("parse JSON: ")) << parsed.error();
      EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
    }
  }
  auto ordered = json::parse_strict_ordered(R"({"z":1,"a":2})");
  ASSERT_TRUE(ordered);
  // The ordered form keeps the source order; sorted keys would put "a" first.
  EXPECT_EQ(ordered->dump(), R"({"z":1,"a":2})");
  auto lenient = json::parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(lenient);
  // The lenient parser lets the last duplicate win, but it still refuses broken text.
  EXPECT_EQ((*lenient)["a"], 2);
  EXPECT_FALSE(json::parse("{"));
}

}  // namespace
