// The token bundle's JSON form and its layout in the credential store: parts of at most 1000
// characters, the count written last as the commit mark, reads that never join a partial write,
// background writes with their failure counter and retry, and removal of the stored session.
#include <gtest/gtest.h>

#include "auth/token_bundle.hpp"
#include "auth_test_support.hpp"

namespace virel::auth {
namespace {

using testing::LogCapture;
using testing::RecordingStore;

// A bundle whose JSON text is exactly `chars` characters long.
TokenBundle bundle_of_length(std::size_t chars, char fill = 'a') {
  // The empty access token makes base the length of everything around it, 73 characters here, so a
  // request for 300 characters gets 227 fill characters. The subtraction is unsigned, so chars
  // must not be below base. The fill must be a one-byte character that JSON writes without an
  // escape, or the length check below fails.
  TokenBundle b{"", std::string("r"), 1234, std::nullopt};
  std::size_t base = serialize_token_bundle(b)->size();
  b.access_token.assign(chars - base, fill);
  EXPECT_EQ(serialize_token_bundle(b)->size(), chars);
  return b;
}

TEST(TokenBundleJson, CompactMembersInFixedOrderWithNulls) {
  TokenBundle b{"at", std::nullopt, 42, std::nullopt};
  // The whole text is compared, so an added space or a moved member shows up. An absent optional
  // is written as null instead of being left out, and the exact lengths in bundle_of_length rest
  // on this form.
  EXPECT_EQ(*serialize_token_bundle(b), R"({"access_token":"at","refresh_token":null,"expires_at":42,"id_token":null})");
  b.refresh_token = "rt";
  b.id_token = "id";
  EXPECT_EQ(*serialize_token_bundle(b), R"({"access_token":"at","refresh_token":"rt","expires_at":42,"id_token":"id"})");
  EXPECT_EQ(*parse_token_bundle(*serialize_token_bundle(b)), b);
}

// refresh_token and id_token may be missing or null, and unknown members are ignored. A
// refresh_token of the wrong type still rejects the whole text, as does an expires_at that is
// negative, fractional or quoted. Zero is the lowest accepted expiry.
TEST(TokenBundleJson, ParseRules) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"access_token":"a","expires_at":1})", true},
      {R"({"access_token":"a","expires_at":1,"extra":{"x":1}})", true},
      {R"({"access_token":"a","refresh_token":null,"expires_at":0,"id_token":null})", true},
      {R"({"access_token":"a"})", false},                                // no expires_at
      {R"({"expires_at":1})", false},                                    // no access_token
      {R"({"access_token":"a","expires_at":-1})", false},
      {R"({"access_token":"a","expires_at":1.5})", false},
      {R"({"access_token":"a","expires_at":"1"})", false},
      {R"({"access_token":"a","expires_at":1,"refresh_token":5})", false},
      {R"({"access_token":"a","expires_at":1,"access_token":"b"})", false},  // given twice
      {R"([1])", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_token_bundle(c.text).has_value(), c.ok) << c.text;
}

TEST(TokenBundleParts, SplitsByCharactersNotBytes) {
  // Even an empty text gives one part, so a finished write has a count of at least 1 and cannot be
  // confused with the 0 that stands for no session.
  EXPECT_EQ(split_token_parts("").size(), 1u);
  EXPECT_EQ(split_token_parts(std::string(1000, 'x')).size(), 1u);
  auto two = split_token_parts(std::string(1001, 'x'));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1], "x");
  // 1000 two-byte characters fit in one part.
  std::string cyr;
  // Each letter takes two bytes in UTF-8, so the string has 2000 bytes but 1000 characters. A
  // split by bytes would give two parts here, and an odd byte limit would cut a letter in half.
  for (int i = 0; i < 1000; ++i) cyr += "ж";
  EXPECT_EQ(split_token_parts(cyr).size(), 1u);
  auto split = split_token_parts(cyr + "ж");
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[1], "ж");
}

class TokenStoreTest : public ::testing::Test {
 protected:
  // Shared by the store objects of one test. It records operations and can be told to fail them,
  // while its memory member lets a test change entries directly.
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  // A second store object over the same entries plays "the next start of the program".
  BundleRead read_fresh() {
    // A new object starts with an empty cache, so this read has to come from the stored entries.
    // Reading through the object that wrote could be answered from its cache and prove nothing
    // about the store.
    TokenStore other(store);
    return other.read_token_bundle();
  }
};

// Part entries are numbered from 0, so the last one is parts - 1. With 1001 characters the count
// is 2 and part 1 holds a single character; 64000 characters fill all 64 permitted parts exactly.
TEST_F(TokenStoreTest, PartCountsAtTheLimits) {
  struct Case {
    std::size_t chars;
    std::size_t parts;
    std::size_t last_part;
  } cases[] = {{1000, 1, 1000}, {1001, 2, 1}, {64000, 64, 1000}};
  for (const auto& c : cases) {
    TokenStore tokens(store);
    auto b = bundle_of_length(c.chars);
    ASSERT_TRUE(tokens.write_token_bundle(b)) << c.chars;
    EXPECT_EQ(store->entry("kc-tokens"), std::to_string(c.parts));
    EXPECT_EQ(store->entry(token_part_entry(c.parts - 1))->size(), c.last_part);
    auto back = read_fresh();
    // Two levels are checked: the outer result says whether the store could be read, the inner
    // optional whether a session was found.
    ASSERT_TRUE(back && *back) << c.chars;
    EXPECT_EQ(**back, b);
  }
}

TEST_F(TokenStoreTest, TooLargeBundleIsRefusedAndStoreUntouched) {
  TokenStore tokens(store);
  auto small = bundle_of_length(500);
  ASSERT_TRUE(tokens.write_token_bundle(small));
  // Drops the operations of the first write, so that the check for no changes sees only the
  // refused one.
  store->clear_ops();
  // One character over 64 x 1000 needs a 65th part. The refusal has to come before the count is
  // reset to 0, otherwise the smaller session already stored would be lost.
  auto result = tokens.write_token_bundle(bundle_of_length(64001));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "токен слишком большой: 65 частей > лимит 64");
  EXPECT_TRUE(store->changes().empty());
  EXPECT_EQ(**read_fresh(), small);
}

TEST_F(TokenStoreTest, CountIsZeroDuringTheWriteAndSetLast) {
  TokenStore tokens(store);
  // 2500 characters make parts of 1000, 1000 and 500. With the count written before and after them
  // that gives the five operations expected below.
  ASSERT_TRUE(tokens.write_token_bundle(bundle_of_length(2500)));
  auto ops = store->changes();
  ASSERT_EQ(ops.size(), 5u);
  EXPECT_EQ(ops[0], "write kc-tokens=0");
  EXPECT_TRUE(ops[1].starts_with("write kc-tokens-0="));
  EXPECT_TRUE(ops[2].starts_with("write kc-tokens-1="));
  EXPECT_TRUE(ops[3].starts_with("write kc-tokens-2="));
  EXPECT_EQ(ops[4], "write kc-tokens=3");
}

TEST_F(TokenStoreTest, ShorterBundleOverLongerOneRemovesStaleParts) {
  TokenStore tokens(store);
  ASSERT_TRUE(tokens.write_token_bundle(bundle_of_length(4500)));  // 5 parts
  auto two = bundle_of_length(1500, 'b');
  ASSERT_TRUE(tokens.write_token_bundle(two));
  EXPECT_EQ(store->entry("kc-tokens"), "2");
  // The count of 2 already keeps a reader away from parts 2 to 4. This loop checks that the old
  // token text is really gone from the store as well.
  for (int i = 2; i < 5; ++i) EXPECT_FALSE(store->entry(token_part_entry(i))) << i;
  EXPECT_EQ(**read_fresh(), two);
}

// A write that breaks off at any point leaves either the complete old bundle or no bundle, never
// a shorter or mixed one, for every position of the failure.
TEST_F(TokenStoreTest, InterruptedWriteIsNeverReadAsAValidShorterToken) {
  auto old_bundle = bundle_of_length(2500, 'o');  // 3 parts
  auto new_bundle = bundle_of_length(3500, 'n');  // 4 parts: count, 4 parts, count = 6 writes
  // The number of writes that succeed before the failure. At 0 the reset of the count fails; at 1
  // the count is 0 and part 0 fails; at 5 all four parts are stored and only the final count is
  // missing.
  for (int successful = 0; successful <= 5; ++successful) {
    // Each position gets its own store, so that what one interrupted write leaves behind cannot
    // affect the next.
    auto memory = std::make_shared<platform::MemoryCredentialStore>();
    TokenStore tokens(memory);
    ASSERT_TRUE(tokens.write_token_bundle(old_bundle));
    memory->fail_writes_after(successful);
    auto written = tokens.write_token_bundle(new_bundle);
    ASSERT_FALSE(written) << successful;
    TokenStore next_start(memory);
    auto back = next_start.read_token_bundle();
    ASSERT_TRUE(back) << successful;
    if (successful == 0) {
      EXPECT_EQ(written.error(), "не удалось сохранить вход: credential store: injected write failure");
      ASSERT_TRUE(*back);
      EXPECT_EQ(**back, old_bundle);  // the count could not even be reset: old session intact
    } else {
      EXPECT_FALSE(*back) << "a partial write must read as no session (failure after " << successful << " writes)";
    }
  }
}

TEST_F(TokenStoreTest, InterruptedWriteNamesThePart) {
  TokenStore tokens(store);
  // Part 0 is already stored when this write fails. The count stays at 0, so that lone part is
  // never joined, and the error names the failing part by its number from 0.
  store->fail_on("write kc-tokens-1");
  auto result = tokens.write_token_bundle(bundle_of_length(2500));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "не удалось сохранить вход (часть 1): store says no (write kc-tokens-1)");
  EXPECT_EQ(store->entry("kc-tokens"), "0");
}

// The bundle has three parts. Surrounding whitespace and a plus sign are accepted around the right
// number, and 65 is over the limit of 64. A count of 2 joins only the first 2000 characters, which
// do not parse. An unusable count reads as no session, not as an error.
TEST_F(TokenStoreTest, CountTexts) {
  auto b = bundle_of_length(2500);
  struct Case {
    std::string count;
    bool reads;
  } cases[] = {{"3", true}, {" 3 ", true}, {"+3", true}, {"\t3\n", true}, {"65", false}, {"-3", false},
               {"abc", false}, {"", false}, {"0", false}, {"2", false} /* joins a cut JSON text */, {"3x", false}};
  for (const auto& c : cases) {
    {
      TokenStore tokens(store);
      // Written anew for each case, because the case before has overwritten the count.
      ASSERT_TRUE(tokens.write_token_bundle(b));
    }
    ASSERT_TRUE(store->memory->write("virel-assistant", "kc-tokens", c.count));
    auto back = read_fresh();
    ASSERT_TRUE(back) << c.count;
    EXPECT_EQ(back->has_value(), c.reads) << "count text '" << c.count << "'";
  }
}

TEST_F(TokenStoreTest, MissingPartReadsAsNoSessionWithoutError) {
  TokenStore tokens(store);
  ASSERT_TRUE(tokens.write_token_bundle(bundle_of_length(1500)));
  // Removes the second of two parts while the count still says 2. An entry that is absent means no
  // session, in contrast to a store that refuses to answer, which the next test covers.
  ASSERT_TRUE(store->memory->remove("virel-assistant", "kc-tokens-1"));
  auto back = read_fresh();
  ASSERT_TRUE(back);
  EXPECT_FALSE(*back);
}

TEST_F(TokenStoreTest, UnreadableStoreIsAnErrorNotASignedOutState) {
  TokenStore tokens(store);
  ASSERT_TRUE(tokens.write_token_bundle(bundle_of_length(1500)));
  store->fail_on("read kc-tokens");
  auto back = read_fresh();
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), "чтение сессии: store says no (read kc-tokens)");
  store->clear_failures();
  // Now the count and part 0 can be read and the failure comes at part 1. The error is passed on
  // with the part number, so a caller can tell a failing store from a signed-out user.
  store->fail_on("read kc-tokens-1");
  back = read_fresh();
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), "чтение сессии (часть 1): store says no (read kc-tokens-1)");
}

TEST_F(TokenStoreTest, CacheAnswersOnceFilled) {
  TokenStore tokens(store);
  auto b = bundle_of_length(300);
  ASSERT_TRUE(tokens.write_token_bundle(b));
  // After this read the cache surely holds the bundle, which is what lets the next read succeed
  // with a failing store.
  ASSERT_EQ(**tokens.read_token_bundle(), b);
  store->fail_on("read kc-tokens");  // the store is not consulted again
  EXPECT_EQ(**tokens.read_token_bundle(), b);
  // An absent session is not cached.
  TokenStore empty(std::make_shared<RecordingStore>());
  EXPECT_FALSE(*empty.read_token_bundle());
}

TEST_F(TokenStoreTest, PersistTokenBundleFillsCacheOnlyOnSuccess) {
  TokenStore tokens(store);
  auto b = bundle_of_length(300);
  store->fail_on("write kc-tokens-0");
  EXPECT_FALSE(tokens.persist_token_bundle(b));
  // The store is written first and the cache filled after it, so a failed persist leaves the cache
  // as empty as it was.
  EXPECT_FALSE(tokens.cached());
  store->clear_failures();
  EXPECT_TRUE(tokens.persist_token_bundle(b));
  EXPECT_EQ(tokens.cached(), b);
}

TEST_F(TokenStoreTest, SnapshotAfterClearWritesNothing) {
  TokenStore tokens(store);
  ASSERT_TRUE(tokens.persist_token_bundle(bundle_of_length(300)));
  // A snapshot takes whatever the cache holds when it runs. With the cache emptied first, one that
  // runs late finds nothing to write and cannot bring the removed session back.
  tokens.empty_cache();
  ASSERT_TRUE(tokens.delete_stored_session());
  store->clear_ops();
  tokens.persist_cache_snapshot();
  EXPECT_TRUE(store->changes().empty());
  EXPECT_FALSE(store->entry("kc-tokens"));
}

TEST_F(TokenStoreTest, BackgroundWriteFailuresAreCountedLoggedAndRetried) {
  LogCapture logs;
  TokenStore tokens(store);
  auto b = bundle_of_length(300);
  tokens.replace_cache(b);
  store->fail_on("write kc-tokens-0");
  // Runs in the calling thread, so the counter can be checked right away. The first two failures
  // are logged as warnings and the third in a row as an error, which gives the 2 and 1 expected
  // below.
  for (int i = 0; i < 3; ++i) tokens.persist_cache_snapshot();
  EXPECT_EQ(tokens.consecutive_write_failures(), 3);
  EXPECT_TRUE(tokens.write_retry_pending());
  auto lines = logs.lines();
  int warnings = 0, errors = 0;
  for (auto& l : lines) {
    if (l.starts_with("WARN virel_assistant_lib::home_commands persist_cache_snapshot: запись keychain не удалась: "))
      ++warnings;
    if (l.starts_with("ERROR virel_assistant_lib::home_commands persist_cache_snapshot: 3 записей keychain подряд "
                      "не удались, сессия не переживёт перезапуск: "))
      ++errors;
  }
  EXPECT_EQ(warnings, 2);
  EXPECT_EQ(errors, 1);
  // The cache stays the process's truth whatever the store did.
  EXPECT_EQ(tokens.cached(), b);

  // The retry (next token use) runs in the background and, with the store back, succeeds.
  store->clear_failures();
  tokens.retry_failed_write();
  tokens.wait_background_writes();
  // One successful write sets the counter back to 0, whatever it had reached, and clears the
  // pending retry.
  EXPECT_EQ(tokens.consecutive_write_failures(), 0);
  EXPECT_FALSE(tokens.write_retry_pending());
  EXPECT_EQ(**read_fresh(), b);
}

TEST_F(TokenStoreTest, FlushAtExitRetriesAFailedWrite) {
  TokenStore tokens(store);
  auto b = bundle_of_length(300);
  tokens.replace_cache(b);
  store->fail_on("write kc-tokens");
  tokens.schedule_persist();
  // The write runs in the background; without this wait the checks below could run before it has
  // failed.
  tokens.wait_background_writes();
  EXPECT_TRUE(tokens.write_retry_pending());
  EXPECT_FALSE(*read_fresh());
  store->clear_failures();
  // The read that follows has no wait of its own, so flush must have finished the write by the
  // time it returns.
  tokens.flush();
  EXPECT_EQ(**read_fresh(), b);
}

TEST_F(TokenStoreTest, DeleteStoredSession) {
  TokenStore tokens(store);
  ASSERT_TRUE(tokens.write_token_bundle(bundle_of_length(2500)));  // parts 0..2
  store->clear_ops();
  ASSERT_TRUE(tokens.delete_stored_session());
  // The count goes last, so an interrupted removal still knows how many parts there were. Once it
  // is gone, a second call finds no parts to remove, asks only for the count entry and still
  // succeeds.
  EXPECT_EQ(store->changes(),
            (std::vector<std::string>{"remove kc-tokens-0", "remove kc-tokens-1", "remove kc-tokens-2", "remove kc-tokens"}));
  EXPECT_TRUE(store->memory->snapshot().empty());
  store->clear_ops();
  ASSERT_TRUE(tokens.delete_stored_session());
  EXPECT_EQ(store->changes(), (std::vector<std::string>{"remove kc-tokens"}));

  ASSERT_TRUE(tokens.write_token_bundle(bundle_of_length(2500)));
  store->fail_on("remove kc-tokens-1");
  auto result = tokens.delete_stored_session();
  ASSERT_FALSE(result);
  // The failure of one part does not stop the removal, but it is still reported, so the caller
  // does not take the sign-out for complete.
  EXPECT_EQ(result.error(), "выход из сессии не завершён: часть 1: store says no (remove kc-tokens-1)");
  EXPECT_FALSE(store->entry("kc-tokens-2"));  // the loop went on after the failure
  EXPECT_FALSE(store->entry("kc-tokens"));
}

}  // namespace
}  // namespace virel::auth
