/*
 * Covers questions asked with attached files and the fetching of stored attachments, both run
 * against ScriptedRecords. An upload passes its checks in a fixed order, is decoded from base64
 * and goes out as a multipart form; a contract together with a request id selects the full-context
 * form with its own address, timeout and receipt. Sizes are limited to 20 MiB for one file and 50
 * MiB for all. A check that fails must leave nothing sent, and its text tells which check it was.
 */
#include "coach/attachments.hpp"

#include <gtest/gtest.h>

#include "coach/meetings_proxy.hpp"
#include "records_fixture.hpp"
#include "runtime/crypto.hpp"
#include "shell/bridge_message.hpp"

namespace virel::coach {
namespace {

using testing::ScriptedRecords;

const std::string kMeeting = "0b7c6a52-1d2e-4f3a-9b8c-7d6e5f4a3b2c";
const std::string kAttachment = "1c8d7b63-2e3f-4a4b-8c9d-8e7f6a5b4c3d";
const std::string kRequest = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
// An answer that the full-context question accepts. The same answer without its context member is
// refused there, though a plain question takes it.
const std::string kReceipt = R"({"answer":"a","context":{"version":"full-v1","complete":true}})";

// The size is that of the decoded content, which the limits apply to; the base64 text is about a
// third longer.
AttachmentUpload file(std::string name, std::size_t bytes, std::string type = "application/pdf") {
  return {std::move(name), crypto::base64_encode(std::string(bytes, 'x')), std::move(type)};
}

// The defaults make a valid plain question, so a test names only what it changes. Contract and
// request id belong together: giving just one of them is refused.
Result<Json> ask(ScriptedRecords& s, std::vector<AttachmentUpload> files, std::optional<std::string> contract = std::nullopt,
                 std::optional<std::string> request_id = std::nullopt, std::string window = "home",
                 std::string meeting = kMeeting) {
  return meeting_ask_with_attachments(s.port(), window, meeting, "Что решили?", "interview", std::move(files), contract,
                                      request_id);
}

TEST(MediaType, Validation) {
  // Parameters are allowed with or without a space after the semicolon, and a quoted value may
  // itself contain spaces.
  for (const char* ok : {"application/pdf", "image/png", "text/plain;charset=UTF-8", "text/plain; charset=utf-8",
                         "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                         "text/plain; a=\"x y\"; b=c", "application/x-foo+json"}) {
    EXPECT_TRUE(valid_media_type(ok)) << ok;
  }
  // The line breaks matter most, because the type is written into a part's header, where a break
  // would start a new one. An unfinished parameter, an open quote, a second slash and letters
  // outside ASCII are refused as well.
  for (const char* bad : {"", "pdf", "application/", "/pdf", "text/plain\r\nX-Evil: 1", "text/plain;", "text/plain; a",
                          "text/plain; a=", "text/plain; a=\"open", "text /plain", "text/plain x", "тип/подтип",
                          "text/pla\x01in", "text/plain; a=\"x\ny\"", "a/b/c"}) {
    EXPECT_FALSE(valid_media_type(bad)) << bad;
  }
}

TEST(Attachments, FileNamesTravelWithoutControlCharacters) {
  EXPECT_EQ(form_file_name("отчёт \"v2\".pdf"), "отчёт \"v2\".pdf");
  // The length of 10 is given because the text holds a zero byte. Control characters become
  // percent codes, while quotes, backslashes and letters outside ASCII stay as they are.
  EXPECT_EQ(form_file_name(std::string("a\0b\r\n\x7f.txt", 10)), "a%00b%0D%0A%7F.txt");
  EXPECT_EQ(form_file_name("a\\b"), "a\\b");
}

TEST(Attachments, ChecksRunBeforeAnythingIsSentAndInOrder) {
  struct Case {
    std::string name;
    std::function<Result<Json>(ScriptedRecords&)> call;
    std::string expected;
  };
  // Several cases carry two or more defects, so the text shows which check ran first: the window
  // before the meeting id, that before the file count, and the count before the contract. The
  // overlong base64 text is made of invalid characters, yet gets the size message, so its length
  // is tested before decoding. "QR==" has stray bits in its last character; the canonical form of
  // that byte is "QQ==".
  const std::vector<Case> cases = {
      {"window", [](ScriptedRecords& s) { return ask(s, {}, "x", std::nullopt, "main", "bad"); }, kHomeOnly},
      {"meeting id before count", [](ScriptedRecords& s) { return ask(s, {}, std::nullopt, std::nullopt, "home", "m-1"); },
       "Некорректная встреча"},
      {"no files", [](ScriptedRecords& s) { return ask(s, {}, "x"); }, "Выберите от одного до пяти файлов"},
      {"six files",
       [](ScriptedRecords& s) { return ask(s, std::vector<AttachmentUpload>(6, file("a", 1)), "x"); },
       "Выберите от одного до пяти файлов"},
      {"request id without contract", [](ScriptedRecords& s) { return ask(s, {file("a", 1)}, std::nullopt, kRequest); },
       "coach_context_not_started"},
      {"contract without request id", [](ScriptedRecords& s) { return ask(s, {file("a", 1)}, "full-v1"); },
       "coach_context_not_started"},
      {"other contract", [](ScriptedRecords& s) { return ask(s, {file("a", 1)}, "full-v2", kRequest); },
       "coach_context_not_started"},
      {"request id not a uuid", [](ScriptedRecords& s) { return ask(s, {file("a", 1)}, "full-v1", "r-1"); },
       "coach_context_not_started"},
      {"token before sizes",
       [](ScriptedRecords& s) {
         // The file is undecodable too, so this message shows that the token is asked for before
         // the files are looked at.
         s.token = std::unexpected(auth::TokenError{auth::TokenErrorKind::session, "not authenticated"});
         return ask(s, {{"a.pdf", "!!!!", "application/pdf"}});
       },
       "not authenticated"},
      {"base64 text too long (not decoded)",
       [](ScriptedRecords& s) { return ask(s, {{"big.bin", std::string(kMaxAttachmentBase64 + 1, '!'), "x/y"}}); },
       "big.bin: файл больше 20 МБ"},
      {"undecodable", [](ScriptedRecords& s) { return ask(s, {file("ok.pdf", 3), {"bad.pdf", "QUJD\n", "x/y"}}); },
       "bad.pdf: не удалось прочитать файл"},
      {"non-canonical padding", [](ScriptedRecords& s) { return ask(s, {{"p.txt", "QR==", "text/plain"}}); },
       "p.txt: не удалось прочитать файл"},
      {"one byte over 20 MiB", [](ScriptedRecords& s) { return ask(s, {file("big.pdf", kMaxAttachmentBytes + 1)}); },
       "big.pdf: файл больше 20 МБ"},
      {"third 20 MiB file passes 50 MiB",
       [](ScriptedRecords& s) {
         // Each file is exactly at its own limit and passes it. The sum of 60 MiB is what exceeds
         // the 50 MiB for all.
         return ask(s, {file("1", kMaxAttachmentBytes), file("2", kMaxAttachmentBytes), file("3", kMaxAttachmentBytes)});
       },
       "Общий размер вложений больше 50 МБ"},
      {"sizes before media types",
       [](ScriptedRecords& s) { return ask(s, {file("a", 1, "bad"), {"b", "%%%%", "x/y"}}); }, "b: не удалось прочитать файл"},
      {"media type", [](ScriptedRecords& s) { return ask(s, {file("a", 1), file("b", 1, "text/plain\r\nX: y")}); },
       "Не удалось определить тип файла"},
      {"contract check last",
       [](ScriptedRecords& s) {
         // The request is in order in every other way, so the error can only come from the
         // contract check on the port.
         s.contract = fail("coach_context_not_started");
         return ask(s, {file("a", 1)}, "full-v1", kRequest);
       },
       "coach_context_not_started"},
  };
  for (const auto& c : cases) {
    ScriptedRecords s;
    auto r = c.call(s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
    // This holds even for the checks that run late, after the token was fetched and the files were
    // decoded.
    EXPECT_TRUE(s.sent.empty()) << c.name;
  }
}

TEST(Attachments, PlainAndFullContextQuestions) {
  {
    ScriptedRecords s;
    s.queue(200, R"({"answer":"a"})");
    // One file exactly at the limit and one with no content, so both ends of the permitted size
    // are sent.
    auto r = ask(s, {file("a.pdf", kMaxAttachmentBytes), file("b \"c\".png", 0, "image/png")});
    ASSERT_TRUE(r) << r.error();
    const auto& req = s.sent[0];
    EXPECT_EQ(req.url, "http://127.0.0.1:9/api/meetings/" + kMeeting + "/ask-with-attachments");
    EXPECT_EQ(req.timeout, std::chrono::seconds(300));
    // Two text fields followed by one part for each file, in the order given.
    ASSERT_EQ(req.multipart.size(), 4u);
    EXPECT_EQ(req.multipart[0].name, "question");
    EXPECT_EQ(req.multipart[0].value, "Что решили?");
    EXPECT_EQ(req.multipart[1].name, "user_mode");
    EXPECT_EQ(req.multipart[1].value, "interview");
    EXPECT_EQ(req.multipart[2].name, "files");
    EXPECT_EQ(req.multipart[2].filename, "a.pdf");
    EXPECT_EQ(req.multipart[2].value.size(), kMaxAttachmentBytes);
    EXPECT_EQ(req.multipart[2].content_type, "application/pdf");
    EXPECT_TRUE(req.multipart[3].is_file);  // an empty file is still a file part
    EXPECT_EQ(req.multipart[3].value, "");
    EXPECT_EQ(req.multipart[3].content_type, "image/png");
    ASSERT_EQ(req.headers.size(), 1u);  // only the access token
    EXPECT_EQ(ScriptedRecords::header(req, "Authorization"), "Bearer tok-1");
    // A plain question must not ask for the contract check, which belongs to the full-context form
    // alone.
    EXPECT_EQ(s.contract_checks, 0);
  }
  {
    ScriptedRecords s;
    s.queue(200, kReceipt);
    auto r = ask(s, {file("a.pdf", 10)}, "full-v1", kRequest);
    ASSERT_TRUE(r) << r.error();
    const auto& req = s.sent[0];
    EXPECT_EQ(req.url, "http://127.0.0.1:9/api/meetings/" + kMeeting + "/ask-with-attachments/full-context");
    // The full-context question is given 660 seconds, more than twice the 300 of a plain one.
    EXPECT_EQ(req.timeout, std::chrono::seconds(660));
    std::vector<std::string> names;
    for (const auto& part : req.multipart) names.push_back(part.name);
    // The two extra fields stand between the user mode and the files, so the files stay last.
    EXPECT_EQ(names, (std::vector<std::string>{"question", "user_mode", "context_contract", "client_request_id", "files"}));
    EXPECT_EQ(req.multipart[2].value, "full-v1");
    EXPECT_EQ(req.multipart[3].value, kRequest);
    EXPECT_EQ(s.contract_checks, 1);
  }
  // Exactly 50 MiB in all passes.
  ScriptedRecords s;
  // 20 + 20 + 10 MiB is exactly the total allowed, so the limit is inclusive.
  auto r = ask(s, {file("1", kMaxAttachmentBytes), file("2", kMaxAttachmentBytes), file("3", 10u * 1024 * 1024)});
  EXPECT_TRUE(r) << r.error();
}

// The whole way from the page's message: three 20 MiB files (80 MiB of base64 text) pass the
// bridge's size check, so the command's own text for more than 50 MiB in all answers.
TEST(Attachments, APageMessageOverTheTotalGetsTheCommandsOwnText) {
  // Declared outside the block so that the message text and its parsed form, each over 80 MiB, are
  // freed before the question is asked.
  std::vector<AttachmentUpload> uploads;
  {
    std::string text = R"({"cmd":"meeting_ask_with_attachments","args":{"meetingId":")" + kMeeting +
                       R"(","question":"q","userMode":"u","files":[)";
    for (int i = 0; i < 3; ++i) {
      text += (i ? "," : "") + std::string(R"({"name":"f)") + std::to_string(i) + R"(.pdf","dataBase64":")";
      // 20971520 bytes become 27962028 characters of base64, so the three files bring the message
      // to a little over 83886084.
      text += crypto::base64_encode(std::string(kMaxAttachmentBytes, 'x'));
      text += R"(","mediaType":"application/pdf"})";
    }
    text += "]}}";
    auto message = shell::parse_bridge_json(text);
    ASSERT_TRUE(message) << message.error();
    // The base64 text is moved out of the parsed message through a reference instead of being
    // copied. The message must not be used for its contents after this loop.
    for (auto& f : (*message)["args"]["files"])
      uploads.push_back({f["name"].get<std::string>(), std::move(f["dataBase64"].get_ref<std::string&>()),
                         f["mediaType"].get<std::string>()});
  }
  ScriptedRecords s;
  auto r = ask(s, std::move(uploads));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Общий размер вложений больше 50 МБ");
  EXPECT_TRUE(s.sent.empty());
}

TEST(Attachments, AnswersAndReceipts) {
  struct Case {
    bool full;
    Result<http::Response> answer;
    std::string error;  // empty: accepted
  };
  // The second and third cases have the same answer: without a context it fails as a receipt for
  // the full-context question but is fine for a plain one. Transport errors pass through with
  // their own text.
  const std::vector<Case> cases = {
      {true, ScriptedRecords::answer(200, kReceipt), ""},
      {true, ScriptedRecords::answer(200, R"({"answer":"a"})"), "coach_service_unavailable"},
      {false, ScriptedRecords::answer(200, R"({"answer":"a"})"), ""},
      {false, ScriptedRecords::answer(413, std::string(700, 'z')), "HTTP 413: " + std::string(500, 'z')},
      {false, ScriptedRecords::answer(200, ""), "parse JSON: "},
      {false, std::unexpected(std::string("network: timed out after 300000 ms")), "network: timed out after 300000 ms"},
  };
  for (const auto& c : cases) {
    ScriptedRecords s;
    s.answers.push_back(c.answer);
    // The contract and request id are what turn the same file and question into the full-context
    // call.
    auto r = c.full ? ask(s, {file("a", 1)}, "full-v1", kRequest) : ask(s, {file("a", 1)});
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
    }
  }
}

TEST(Attachments, FetchChecksAndText) {
  struct Case {
    std::string window, meeting, attachment, expected;
  };
  // Both fetches share these checks. A bad meeting id gets the same text as a bad attachment id
  // here, unlike the upload, which has its own text for the meeting.
  for (const auto& c : std::vector<Case>{{"main", kMeeting, kAttachment, kHomeOnly},
                                         {"home", "m-1", kAttachment, "Некорректное вложение"},
                                         {"home", kMeeting, "../x", "Некорректное вложение"}}) {
    ScriptedRecords s;
    auto text = meeting_attachment_text(s.port(), c.window, c.meeting, c.attachment);
    auto content = meeting_attachment_content(s.port(), c.window, c.meeting, c.attachment);
    ASSERT_FALSE(text);
    ASSERT_FALSE(content);
    EXPECT_EQ(text.error(), c.expected);
    EXPECT_EQ(content.error(), c.expected);
    // Covers both calls above, as they were made through the same records.
    EXPECT_TRUE(s.sent.empty());
  }
  ScriptedRecords s;
  s.queue(200, R"({"text":"страница 1","name":"a.pdf"})");
  auto text = meeting_attachment_text(s.port(), "home", kMeeting, kAttachment);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->dump(), R"({"text":"страница 1","name":"a.pdf"})");
  EXPECT_EQ(s.sent[0].url, "http://127.0.0.1:9/api/meetings/" + kMeeting + "/attachments/" + kAttachment + "/text");
  EXPECT_EQ(s.sent[0].timeout, std::chrono::seconds(60));
  // The access token is the only header on the request.
  ASSERT_EQ(s.sent[0].headers.size(), 1u);
  s.queue(404, R"({"detail":"Attachment not found"})");
  auto missing = meeting_attachment_text(s.port(), "home", kMeeting, kAttachment);
  ASSERT_FALSE(missing);
  // The service's body is quoted after the status as it came, not parsed.
  EXPECT_EQ(missing.error(), R"(HTTP 404: {"detail":"Attachment not found"})");
}

TEST(Attachments, ContentCapWithAndWithoutAnnouncedLength) {
  struct Case {
    std::string name;
    http::Response answer;
    std::string expected_error;  // empty: the body comes back as base64
  };
  // A body of exactly 20971520 bytes, the largest one accepted.
  const std::string cap(kMaxAttachmentBytes, 'c');
  // An announced length of 20971521 is refused although the body is only "small", so the header
  // alone is enough, and its name is matched in any letter case. Without a header the size of the
  // body decides, and one byte over the cap is refused.
  const std::vector<Case> cases = {
      {"empty", ScriptedRecords::answer(200, ""), ""},
      {"exactly 20 MiB without length", ScriptedRecords::answer(200, cap), ""},
      {"exactly 20 MiB announced", ScriptedRecords::answer(200, cap, {{"Content-Length", std::to_string(cap.size())}}), ""},
      {"one byte more without length", ScriptedRecords::answer(200, cap + "c"), "Вложение превышает допустимый размер"},
      {"announced above the cap", ScriptedRecords::answer(200, "small", {{"content-length", "20971521"}}),
       "Вложение превышает допустимый размер"},
      {"error status quoted", ScriptedRecords::answer(403, std::string(3000, 'e')), "HTTP 403: " + std::string(500, 'e')},
  };
  for (const auto& c : cases) {
    ScriptedRecords s;
    s.answers.push_back(c.answer);
    auto r = meeting_attachment_content(s.port(), "home", kMeeting, kAttachment);
    if (c.expected_error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, crypto::base64_encode(std::string_view(c.answer.body))) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // Compared in full, so this also proves that a 3000-character error body is quoted with its
      // first 500 characters only.
      EXPECT_EQ(r.error(), c.expected_error) << c.name;
    }
  }
  ScriptedRecords s;
  // With no response at all there is no status to quote, and the transport's text is returned as
  // it is.
  s.queue_error("network: connection refused");
  auto refused = meeting_attachment_content(s.port(), "home", kMeeting, kAttachment);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "network: connection refused");
}

}  // namespace
}  // namespace virel::coach
