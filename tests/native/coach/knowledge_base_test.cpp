/*
 * Runs the knowledge-base calls against a scripted records port and compares the returned JSON or
 * user-facing error text, the requests sent and the log records. A typical test queues answers,
 * passes port() to a call, then reads the result and what the script recorded in sent and sleeps.
 * Answers have to be queued before the call that uses them, and a log capture has to exist before
 * the call whose records it collects. The error table and the media types are checked directly,
 * without a port. The upload test also wraps the port's send function to move the scripted clock,
 * which is how the retry deadline is reached without waiting.
 */
#include "coach/knowledge_base.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "records_fixture.hpp"
#include "runtime/crypto.hpp"

namespace virel::coach {
namespace {

using testing::ScriptedRecords;

// These texts are compared byte for byte. The one for a transient token failure, in
// RequestsAndTokenFailures, starts like this one but ends differently, so it is spelled out there.
const std::string kServerBusy = "Сервер временно недоступен. Попробуйте через минуту.";
const std::string kTryOther = "Не получилось обработать файл. Попробуйте другой.";
const std::string kRejected = "Не удалось обработать файл. Обратитесь в поддержку.";
const std::string kUnavailable = "Сервис обработки файлов сейчас недоступен. Попробуйте ещё раз через минуту.";
const std::string kShape = "Сервис вернул неожиданный ответ. Повторите попытку.";
const std::string kTransport = "Нет связи с сервером. Проверьте интернет и повторите попытку.";

// std::string(n, c) repeats a single byte, but a Cyrillic letter takes two in UTF-8, so whole
// strings are appended instead.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(KnowledgeBase, BackendErrorTable) {
  // 100 characters over the limit of 500 that the table expects for a detail shown to the user.
  const std::string long_detail(600, 'd');
  struct Case {
    long status;
    std::string body;
    std::string expected;
    // The category expected in the log. Rows that leave it out have no recognised code; a code of
    // "other" is logged as "unknown", not under its own name.
    std::string category = "unknown";
  };
  // The rows fix an order of precedence. 401 and 403 give the sign-in text even with a known code;
  // next a known code decides, whatever the status. A text detail is trimmed and cut to 500
  // characters, not bytes: 600 two-byte letters become 500 letters, 1000 bytes. For 5xx a detail
  // gets through only if it is one of the known texts, while 600 lies outside that range and shows
  // its own. A 429 with an object as detail gives the general file text, but with a blank, list or
  // absent detail it gives the rate-limit text.
  const std::vector<Case> cases = {
      {401, R"({"detail":{"code":"kb_embedding_rejected"}})", "Похоже, закончился вход — войдите снова и повторите.",
       "kb_embedding_rejected"},
      {403, "", "Похоже, закончился вход — войдите снова и повторите."},
      {400, R"({"detail":{"code":"kb_embedding_rejected"}})", kRejected, "kb_embedding_rejected"},
      {503, R"({"detail":{"code":"kb_embedding_unavailable"}})", kUnavailable, "kb_embedding_unavailable"},
      {500, R"({"detail":{"code":"other"}})", kServerBusy},
      {429, R"({"detail":{"code":"other"}})", kTryOther},
      {422, R"({"detail":{}})", kTryOther},
      {422, R"({"detail":{"code":7}})", kTryOther},
      {404, R"({"detail":"  Документ не найден \n"})", "Документ не найден"},
      {404, R"({"detail":")" + long_detail + R"("})", std::string(500, 'd')},
      {413, R"({"detail":")" + repeat("ж", 600) + R"("})", repeat("ж", 500)},
      {502, R"({"detail":"Документ не найден"})", kServerBusy},
      {500, R"({"detail":" )" + kRejected + R"( "})", kRejected},
      {500, R"({"detail":"Сервис обработки файлов отклонил запрос. Повтор не поможет, нужна проверка настроек сервера."})",
       kRejected},
      {503, R"({"detail":")" + kUnavailable + R"("})", kUnavailable},
      {429, "", "Слишком много загрузок подряд — подождите немного и повторите."},
      {429, R"({"detail":"   "})", "Слишком много загрузок подряд — подождите немного и повторите."},
      {429, R"({"detail":["x"]})", "Слишком много загрузок подряд — подождите немного и повторите."},
      {400, "<html>bad</html>", kTryOther},
      {409, R"(["detail"])", kTryOther},
      {504, R"({"error":"x"})", kServerBusy},
      {302, "", "Ошибка сервера (302). Попробуйте ещё раз."},
      {600, R"({"detail":"x"})", "x"},
      {100, "", "Ошибка сервера (100). Попробуйте ещё раз."},
  };
  for (const auto& c : cases) {
    // A new capture for each row, so the count of one below covers this row's call alone.
    virel::testing::LogCapture logs;
    EXPECT_EQ(kb_backend_error(c.status, c.body), c.expected) << c.status << " " << c.body;
    auto records = logs.with_message("kb: backend non-2xx");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::warn);
    EXPECT_EQ(records[0].target, "virel_assistant_lib::commands");
    EXPECT_EQ(records[0].field("status"), std::to_string(c.status));
    EXPECT_EQ(records[0].field("category"), c.category) << c.body;
  }
}

TEST(KnowledgeBase, MediaTypeFromTheLastExtension) {
  // Only the part after the last dot counts, so "a.pdf.txt" is plain text, and a name without a
  // dot is taken whole, so "md" is markdown. Case is ignored for ASCII letters, but full-width
  // letters do not match. Anything else, the empty name included, falls back to plain text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"REPORT.PDF", "application/pdf"},
      {"a.b.md", "text/markdown"},
      {"md", "text/markdown"},
      {"Notes.Docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"a.txt", "text/plain"},
      {"a.", "text/plain"},
      {"a.pdf.txt", "text/plain"},
      {"", "text/plain"},
      {"a.ｐｄｆ", "text/plain"},
      {"отчёт.PDF", "application/pdf"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(kb_media_type(name), type) << name;
}

TEST(KnowledgeBase, IdsAreCheckedFirstAndNothingIsSent) {
  struct Case {
    std::function<Result<Json>(const RecordsPort&)> call;
    std::string expected;
  };
  // Rows with two bad arguments fix the order of checks: the file id comes before the profile, and
  // the profile before the file data. The Base64 reader is strict. "QQ==" is the single byte 'A';
  // "QQ=" lacks padding, "QR==" has a non-zero bit among the four left over, and a trailing
  // newline is refused as well.
  const std::vector<Case> cases = {
      {[](const RecordsPort& p) { return kb_list(p, ""); }, "Некорректный профиль."},
      {[](const RecordsPort& p) { return kb_usage(p, "p 1"); }, "Некорректный профиль."},
      {[](const RecordsPort& p) { return kb_doc_text(p, "a/b", "p1"); }, "Некорректный файл."},
      {[](const RecordsPort& p) { return kb_doc_text(p, "a b", "../x"); }, "Некорректный файл."},
      {[](const RecordsPort& p) { return kb_delete(p, "d1", "é"); }, "Некорректный профиль."},
      {[](const RecordsPort& p) { return kb_delete(p, "", "p1"); }, "Некорректный файл."},
      {[](const RecordsPort& p) { return kb_upload(p, "a.pdf", "%%%%", "p?1"); }, "Некорректный профиль."},
      {[](const RecordsPort& p) { return kb_upload(p, "a.pdf", "QQ=", "p1"); }, "Не удалось прочитать файл перед загрузкой."},
      {[](const RecordsPort& p) { return kb_upload(p, "a.pdf", "QR==", "p1"); }, "Не удалось прочитать файл перед загрузкой."},
      {[](const RecordsPort& p) { return kb_upload(p, "a.pdf", "QQ==\n", "p1"); }, "Не удалось прочитать файл перед загрузкой."},
  };
  for (const auto& c : cases) {
    ScriptedRecords s;
    auto r = c.call(s.port());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
    // The error text alone would not show that the check ran before the request went out.
    EXPECT_TRUE(s.sent.empty());
  }
}

TEST(KnowledgeBase, RequestsAndTokenFailures) {
  ScriptedRecords s;
  s.queue(200, R"({"docs":[]})");
  ASSERT_TRUE(kb_list(s.port(), "Prof_1-a"));
  const auto& r = s.sent[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.url, "http://127.0.0.1:9/api/kb/docs?profile_id=Prof_1-a");
  EXPECT_EQ(ScriptedRecords::header(r, "X-App-Secret"), "app-secret");
  EXPECT_EQ(ScriptedRecords::header(r, "Authorization"), "Bearer tok-1");
  EXPECT_EQ(ScriptedRecords::header(r, "X-Client-Session"), std::nullopt);
  // The list call keeps the default limit of http::Request; the upload sets its own.
  EXPECT_EQ(r.timeout, http::Request{}.timeout);

  // Without a secret the header must be left out altogether, not sent empty.
  s.secret.reset();
  // This body is not JSON, so the delete could not succeed if it tried to parse it. Success is
  // reported as a JSON null.
  s.queue(204, "not read");
  auto deleted = kb_delete(s.port(), "doc-9", "p1");
  // The message after << is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(deleted->is_null());
  EXPECT_EQ(s.sent[1].method, "DELETE");
  EXPECT_EQ(s.sent[1].url, "http://127.0.0.1:9/api/kb/docs/doc-9?profile_id=p1");
  EXPECT_EQ(ScriptedRecords::header(s.sent[1], "X-App-Secret"), std::nullopt);

  (void)kb_doc_text(s.port(), "doc-9", "p1");
  // No answer is queued for this call or the next, and their results are dropped; only the
  // recorded URL matters.
  EXPECT_EQ(s.sent[2].url, "http://127.0.0.1:9/api/kb/docs/doc-9/text?profile_id=p1");
  (void)kb_usage(s.port(), "p1");
  EXPECT_EQ(s.sent[3].url, "http://127.0.0.1:9/api/kb/usage?profile_id=p1");

  struct TokenCase {
    auth::TokenError error;
    std::string expected;
  };
  // A transient failure hides its detail, here "503", behind a fixed text, while a session failure
  // appends its detail for the user.
  for (const auto& c : {TokenCase{{auth::TokenErrorKind::transient, "503"}, "Сервер временно недоступен. Попробуйте ещё раз."},
                        TokenCase{{auth::TokenErrorKind::session, "not authenticated"},
                                  "нужен вход в аккаунт для базы знаний: not authenticated"}}) {
    ScriptedRecords t;
    t.token = std::unexpected(c.error);
    // The ids and the Base64 data are valid, so the token is the only thing that can stop these
    // two calls.
    for (auto r2 : {kb_list(t.port(), "p"), kb_upload(t.port(), "a", "QQ==", "p")}) {
      ASSERT_FALSE(r2);
      EXPECT_EQ(r2.error(), c.expected);
    }
    EXPECT_TRUE(t.sent.empty());
  }
}

TEST(KnowledgeBase, RecordShapes) {
  struct Case {
    std::string name;
    std::function<Result<Json>(const RecordsPort&)> call;
    std::string body;
    // Compared with dump(), so the order of keys matters as well as their values.
    std::string expected;  // the returned JSON, or the error text
  };
  auto list = [](const RecordsPort& p) { return kb_list(p, "p"); };
  auto usage = [](const RecordsPort& p) { return kb_usage(p, "p"); };
  auto text = [](const RecordsPort& p) { return kb_doc_text(p, "d", "p"); };
  // Results are rebuilt with known keys in a fixed order, which is why "bytes" moves from first to
  // last and "total" and "extra" vanish. Numbers must be written as integers: 1.0 is refused
  // although its value is whole. The int64 limits pass unchanged, and 9223372036854775808, one
  // above the maximum, is refused. After the JSON value blanks are accepted but other text is not.
  const std::vector<Case> cases = {
      {"list in record order, unknown keys dropped", list,
       R"({"total":1,"docs":[{"bytes":10,"extra":true,"chunks":2,"doc_name":"a.pdf","doc_id":"d1"}]})",
       R"({"docs":[{"doc_id":"d1","doc_name":"a.pdf","chunks":2,"bytes":10}]})"},
      {"empty list", list, R"({"docs":[]})", R"({"docs":[]})"},
      {"docs missing", list, R"({})", kShape},
      {"docs not a list", list, R"({"docs":{}})", kShape},
      {"a doc without bytes", list, R"({"docs":[{"doc_id":"d","doc_name":"n","chunks":1}]})", kShape},
      {"chunks as text", list, R"({"docs":[{"doc_id":"d","doc_name":"n","chunks":"1","bytes":1}]})", kShape},
      {"fractional bytes", list, R"({"docs":[{"doc_id":"d","doc_name":"n","chunks":1,"bytes":1.5}]})", kShape},
      {"bytes 1.0", list, R"({"docs":[{"doc_id":"d","doc_name":"n","chunks":1,"bytes":1.0}]})", kShape},
      {"doc id null", list, R"({"docs":[{"doc_id":null,"doc_name":"n","chunks":1,"bytes":1}]})", kShape},
      {"usage at the int64 edges", usage, R"({"max_bytes":9223372036854775807,"used_bytes":-9223372036854775808})",
       R"({"used_bytes":-9223372036854775808,"max_bytes":9223372036854775807})"},
      {"usage beyond int64", usage, R"({"used_bytes":9223372036854775808,"max_bytes":1})", kShape},
      {"usage without max_bytes", usage, R"({"used_bytes":1})", kShape},
      {"trailing text", usage, R"({"used_bytes":1,"max_bytes":2} x)", kShape},
      {"trailing blanks are fine", usage, "{\"used_bytes\":1,\"max_bytes\":2} \n", R"({"used_bytes":1,"max_bytes":2})"},
      {"not JSON", usage, "<html>", kShape},
      {"text", text, R"({"text":"содержимое","doc_name":"a.md","x":1})", R"({"doc_name":"a.md","text":"содержимое"})"},
      {"text not a string", text, R"({"text":5,"doc_name":"a.md"})", kShape},
  };
  for (const auto& c : cases) {
    virel::testing::LogCapture logs;
    ScriptedRecords s;
    s.queue(200, c.body);
    auto r = c.call(s.port());
    // The answers are all 200, so a refusal here comes from the body's shape and must be logged
    // exactly once. A call that wrongly succeeds fails on the dump, which cannot equal the error
    // text.
    if (r) {
      EXPECT_EQ(r->dump(), c.expected) << c.name;
    } else {
      EXPECT_EQ(r.error(), c.expected) << c.name;
      EXPECT_EQ(logs.with_message("kb: unexpected response shape").size(), 1u) << c.name;
    }
  }
}

TEST(KnowledgeBase, TransportAndStatusFailures) {
  virel::testing::LogCapture logs;
  ScriptedRecords s;
  s.queue_error("network: connection refused");
  auto r = kb_list(s.port(), "p");
  ASSERT_FALSE(r);
  // The user gets a fixed text; the raw transport error goes only to the log record checked next.
  EXPECT_EQ(r.error(), kTransport);
  auto logged = logs.with_message("kb: transport error");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("error"), "network: connection refused");
  s.queue(500, "");
  auto failed = kb_delete(s.port(), "d", "p");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kServerBusy);
  // A body that breaks off while being read is reported with the unexpected-answer text, not the
  // no-connection text used for the "network:" error above.
  s.queue_error("read body: connection reset");
  auto broken = kb_usage(s.port(), "p");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), kShape);
}

TEST(KnowledgeBase, UploadFormAndRetries) {
  const std::string data = crypto::base64_encode(std::string_view("%PDF-1.7"));
  // Has a "status" key that the result must not contain.
  const std::string doc = R"({"doc_id":"d1","doc_name":"a.pdf","chunks":3,"bytes":8,"status":"ready"})";
  {
    ScriptedRecords s;
    s.queue(201, doc);
    auto r = kb_upload(s.port(), "Отчёт.PDF", data, "p1");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"doc_id":"d1","doc_name":"a.pdf","chunks":3,"bytes":8})");
    ASSERT_EQ(s.sent.size(), 1u);
    const auto& req = s.sent[0];
    EXPECT_EQ(req.url, "http://127.0.0.1:9/api/kb/upload");
    // The whole 300 s budget is available to the first attempt, since no time has passed on the
    // scripted clock.
    EXPECT_EQ(req.timeout, std::chrono::seconds(300));
    ASSERT_EQ(req.multipart.size(), 2u);
    EXPECT_EQ(req.multipart[0].name, "file");
    EXPECT_EQ(req.multipart[0].value, "%PDF-1.7");
    // The name is sent exactly as given, with its Cyrillic letters and upper-case extension; only
    // the media type lookup ignores case.
    EXPECT_EQ(req.multipart[0].filename, "Отчёт.PDF");
    EXPECT_EQ(req.multipart[0].content_type, "application/pdf");
    EXPECT_EQ(req.multipart[1].name, "profile_id");
    EXPECT_EQ(req.multipart[1].value, "p1");
    EXPECT_FALSE(req.multipart[1].is_file);
    EXPECT_TRUE(s.sleeps.empty());
  }
  struct Case {
    std::string name;
    std::vector<Result<http::Response>> answers;
    // How far the clock moves during the first attempt, and so how much of the 300 s is left for a
    // second.
    std::chrono::milliseconds first_attempt_takes;
    std::size_t attempts;
    std::string expected;  // empty: success
  };
  const auto net = [] { return Result<http::Response>(std::unexpected(std::string("network: timed out"))); };
  // Only a transport failure is retried, and only once; any answer from the server is final, even
  // a 500. The last two rows sit on either side of the time limit. After 293,500 ms and the 1,500
  // ms pause exactly 5,000 ms remain, which is enough. After 294,000 ms only 4,500 ms would
  // remain, so the first failure is returned.
  const std::vector<Case> cases = {
      {"transport failure then success", {net(), ScriptedRecords::answer(200, doc)}, std::chrono::milliseconds(0), 2, ""},
      {"two transport failures", {net(), net()}, std::chrono::milliseconds(0), 2, kTransport},
      {"a 500 is not retried", {ScriptedRecords::answer(500, "")}, std::chrono::milliseconds(0), 1, kServerBusy},
      {"a shape failure is not retried", {ScriptedRecords::answer(200, "{}")}, std::chrono::milliseconds(0), 1, kShape},
      {"5 s left after the pause: second attempt", {net(), ScriptedRecords::answer(200, doc)},
       std::chrono::milliseconds(293'500), 2, ""},
      {"under 5 s left after the pause: stop", {net(), ScriptedRecords::answer(200, doc)}, std::chrono::milliseconds(294'000), 1,
       kTransport},
  };
  for (const auto& c : cases) {
    ScriptedRecords s;
    for (const auto& a : c.answers) s.answers.push_back(a);
    auto port = s.port();
    std::vector<std::chrono::milliseconds> timeouts;
    // The original send is copied before it is replaced. The wrapper calls this copy, as calling
    // port.send from inside itself would never end.
    auto inner = port.send;
    port.send = [&](const http::Request& r) {
      timeouts.push_back(r.timeout);
      // Moves the clock before the answer is given, and on the first attempt only, so the code
      // under test sees that attempt as having taken this long.
      if (timeouts.size() == 1) s.clock += c.first_attempt_takes;
      return inner(r);
    };
    auto r = kb_upload(port, "a.md", data, "p1");
    EXPECT_EQ(s.sent.size(), c.attempts) << c.name;
    if (c.expected.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.expected) << c.name;
    }
    if (c.attempts == 2) {
      // Has to be fatal, because the next line reads the first element.
      ASSERT_EQ(s.sleeps.size(), 1u) << c.name;
      // The pause is 1.5 s and comes out of the same budget. A first attempt that took no time
      // leaves 298,500 ms for the second; one of 293,500 ms leaves 5,000 ms.
      EXPECT_EQ(s.sleeps[0], std::chrono::nanoseconds(1'500'000'000)) << c.name;
      // The second attempt may take only what is left of the 300 s.
      EXPECT_EQ(timeouts[1], std::chrono::milliseconds(300'000 - 1'500) - c.first_attempt_takes) << c.name;
      EXPECT_EQ(s.sent[1].multipart[0].value, "%PDF-1.7") << c.name;  // a fresh form with the same bytes
    }
  }
}

}  // namespace
}  // namespace virel::coach
