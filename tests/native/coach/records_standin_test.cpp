// The records commands through the real HTTP client against the service stand-in: what the form
// parts look like on the wire, the content cap on a streamed answer, and a proxied round trip.
#include <gtest/gtest.h>

#include "coach/account_deletion.hpp"
#include "coach/attachments.hpp"
#include "coach/knowledge_base.hpp"
#include "coach/meetings_proxy.hpp"
#include "records_fixture.hpp"
#include "runtime/crypto.hpp"
#include "standin_backend_fixture.hpp"

namespace virel::coach {
namespace {

const std::string kMeeting = "0b7c6a52-1d2e-4f3a-9b8c-7d6e5f4a3b2c";
const std::string kRequest = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// Keeps the scripted tokens and hooks but sends through the real client. Since the send hooks are
// replaced, scripted.sent stays empty and the tests read what arrived from the service's control
// state.
class RecordsStandIn : public virel::testing::StandInBackendTest {
 protected:
  void SetUp() override {
    StandInBackendTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this return the
    // lines below would use a service that may not have started.
    if (HasFatalFailure()) return;
    auto seeded = service->control("POST", "/__control/meetings/seed", &seed_body);
    ASSERT_TRUE(seeded) << seeded.error();
    port = scripted.port();
    port.backend_origin = [this] { return service->base_url() + "/"; };
    port.send = [](const http::Request& r) { return http::send(r); };
    port.send_streaming = [](const http::Request& r, const http::HeadCallback& h, const http::DataCallback& d) {
      return http::send_streaming(r, h, d);
    };
  }
  // Returns a value, so it cannot use ASSERT_TRUE. A failed control call is recorded and gives
  // null JSON, and the test goes on.
  nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body) {
    auto answer = service->control(method, path, &body);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : nlohmann::json();
  }
  nlohmann::json seed_body = {{"id", kMeeting}, {"status", "finished"}};
  // Declared before port because the port's hooks point into it; members are destroyed in reverse
  // order, so it outlives them.
  testing::ScriptedRecords scripted;
  RecordsPort port;
};

TEST_F(RecordsStandIn, AttachmentFormOnTheWire) {
  // The explicit length of 14 keeps the part after the NUL; built from the literal alone, the name
  // would end at "d".
  const std::string name = std::string("a\"b\\c\r\nd\0e.txt", 14);
  std::vector<AttachmentUpload> files = {
      {name, crypto::base64_encode(std::string_view("hello")), "text/plain; charset=utf-8"},
      {"отчёт.pdf", crypto::base64_encode(std::string(3000, 'p')), "application/pdf"},
  };
  auto answer = meeting_ask_with_attachments(port, "home", kMeeting, "Что в файлах?", "", std::move(files), "full-v1", kRequest);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ((*answer)["attachments"].size(), 2u);

  auto state = control("GET", "/__control/records/state", nullptr);
  ASSERT_EQ(state["uploads"].size(), 1u);
  const auto& upload = state["uploads"][0];
  // The full-v1 contract sends the form to the full-context variant of the route.
  EXPECT_EQ(upload["path"], "/api/meetings/" + kMeeting + "/ask-with-attachments/full-context");
  EXPECT_EQ(upload["authorization"], "Bearer tok-1");
  // The port supplies both a session id and a secret, so their absence shows that this call leaves
  // them out.
  EXPECT_FALSE(upload["headers"].contains("X-Client-Session"));
  EXPECT_FALSE(upload["headers"].contains("X-App-Secret"));
  std::vector<std::string> names;
  for (const auto& part : upload["parts"]) names.push_back(part["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"question", "user_mode", "context_contract", "client_request_id", "files", "files"}));
  // Four text fields come first, so index 4 is the first file and index 5 the second.
  const auto& first = upload["parts"][4];
  // Quotes and line breaks escaped by the form writer, the NUL by us; the backslash travels raw.
  EXPECT_EQ(first["content_disposition"], "form-data; name=\"files\"; filename=\"a%22b\\c%0D%0Ad%00e.txt\"");
  EXPECT_EQ(first["content_type"], "text/plain; charset=utf-8");
  // Five bytes are "hello" itself; the form carries the decoded file and not its base64 text.
  EXPECT_EQ(first["size"], 5);
  EXPECT_EQ(upload["parts"][5]["size"], 3000);
  EXPECT_EQ(upload["parts"][5]["content_type"], "application/pdf");
}

TEST_F(RecordsStandIn, ContentCapOnAStreamedAnswer) {
  // The cap must hold with the length switch off and on, so it cannot depend on a declared length
  // alone.
  for (bool chunked : {false, true}) {
    control("POST", "/__control/records/switches", {{"attachment_no_length", chunked}});
    // The limit is inclusive: exactly kMaxAttachmentBytes passes and one byte more fails. Size
    // zero is a valid, empty attachment.
    for (std::size_t size : {std::size_t{0}, kMaxAttachmentBytes, kMaxAttachmentBytes + 1}) {
      auto id = control("POST", "/__control/records/attachment",
                        {{"meeting_id", kMeeting}, {"file_name", "a.png"}, {"media_type", "image/png"}, {"size", size}});
      auto content = meeting_attachment_content(port, "home", kMeeting, id["id"]);
      if (size <= kMaxAttachmentBytes) {
        ASSERT_TRUE(content) << size << " chunked=" << chunked << ": " << content.error();
        // Length of padded base64, rounding up to whole groups of three bytes: 4 bytes give (4 +
        // 2) / 3 * 4 = 8 characters, and 0 bytes give 0.
        EXPECT_EQ(content->size(), (size + 2) / 3 * 4);
      } else {
        ASSERT_FALSE(content) << "chunked=" << chunked;
        EXPECT_EQ(content.error(), "Вложение превышает допустимый размер");
      }
    }
  }
  // A well-formed id under which no attachment was created. The service's error body is passed on
  // as text, with its spacing kept.
  auto missing = meeting_attachment_content(port, "home", kMeeting, kRequest);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), R"(HTTP 404: {"detail": "Attachment not found"})");
}

TEST_F(RecordsStandIn, ProxyKnowledgeBaseAndDeletionRoundTrips) {
  auto listed = meetings_api_request(port, "home", "get", "/api/meetings?limit=5", std::nullopt);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->is_array());
  auto patched = meetings_api_request(port, "home", "PATCH", "/api/meetings/" + kMeeting, Json{{"title", "Планёрка"}});
  ASSERT_TRUE(patched) << patched.error();
  EXPECT_EQ((*patched)["title"], "Планёрка");
  auto removed = meetings_api_request(port, "home", "DELETE", "/api/meetings/" + kMeeting, std::nullopt);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(removed->is_null());

  // The upper-case extension must still be recognised; the part is sent as text/markdown with the
  // file name unchanged.
  auto uploaded = kb_upload(port, "notes.MD", crypto::base64_encode(std::string_view("# заметки")), "p1");
  ASSERT_TRUE(uploaded) << uploaded.error();
  auto state = control("GET", "/__control/records/state", nullptr);
  const auto& parts = state["uploads"][0]["parts"];
  EXPECT_EQ(parts[0]["content_disposition"], "form-data; name=\"file\"; filename=\"notes.MD\"");
  EXPECT_EQ(parts[0]["content_type"], "text/markdown");
  EXPECT_EQ(parts[1]["name"], "profile_id");
  // Unlike the attachment form, the knowledge base upload does carry the application secret.
  EXPECT_EQ(state["uploads"][0]["headers"]["X-App-Secret"], "app-secret");
  auto docs = kb_list(port, "p1");
  ASSERT_TRUE(docs) << docs.error();
  ASSERT_EQ((*docs)["docs"].size(), 1u);
  const std::string doc = (*docs)["docs"][0]["doc_id"];
  auto text = kb_doc_text(port, doc, "p1");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ((*text)["text"], "# заметки");
  EXPECT_TRUE(kb_delete(port, doc, "p1"));
  // Deleting the same document again shows that the first call took effect, and that a missing
  // document gets its own message.
  auto gone = kb_delete(port, doc, "p1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Документ не найден");

  const std::string key = "k0123456789abcdef";
  ASSERT_TRUE(account_deletion_api_request(port, "home", "POST", "/api/account/deletion/start", Json{{"confirmed", true}}, key));
  // The status is asked for twice, yet the purge list must hold a single entry, so a repeated poll
  // must not purge again.
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(account_deletion_api_request(port, "home", "GET", "/api/account/deletion/status", std::nullopt, std::nullopt));
  EXPECT_EQ(scripted.purged, std::vector<std::string>{"owner-1"});
  // Fetches a new snapshot, as the earlier one predates the deletion request. The reference parts
  // pointed into the old value and must not be used after this.
  state = control("GET", "/__control/records/state", nullptr);
  // The token comes from the scripted hook, which hands it out once; the service must receive it
  // together with the caller's key.
  EXPECT_EQ(state["deletion_requests"][0]["reauth_token"], "reauth-1");
  EXPECT_EQ(state["deletion_requests"][0]["idempotency_key"], key);
}

}  // namespace
}  // namespace virel::coach
