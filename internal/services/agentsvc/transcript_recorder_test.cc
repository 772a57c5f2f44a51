// The transcript recorder over the real history service and a fresh store.

#include "internal/services/agentsvc/transcript_recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/base/json.h"
#include "internal/storage/storage_testing.h"

namespace fenwyr::agentsvc {
namespace {

using historysvc::TranscriptBlock;

// Each test gets its own temporary directory and database file, so no stored session leaks from
// one test to another. A recorder made by New writes through the service in history_, which must
// outlive it; recorders are locals of the test bodies, so they are gone before the fixture's
// members are destroyed.
class TranscriptRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::Open(dir_.Join("h.db"));
    // A fatal failure in SetUp keeps the test body from running, so no test works on a null
    // history_.
    ASSERT_TRUE(db) << db.error().message();
    holder_ = std::make_unique<storage::Holder>(*db);
    history_ = std::make_unique<historysvc::Service>(holder_.get());
  }
  std::shared_ptr<TranscriptRecorder> New(const std::string& id, bool resuming = false) {
    // The spaces around the project root are deliberate: the stored row is expected to hold
    // "/srv/app", so the recorder has to trim it.
    return NewTranscriptRecorder(HistoryServiceOver(history_.get()), id, " /srv/app ", resuming);
  }
  historysvc::Detail Detail(const std::string& id) {
    // A failed lookup is recorded as a test failure but still returns an empty Detail. Callers
    // must therefore assert the number of messages before they index into them.
    auto d = history_->GetSessionDetail(base::Context(), id);
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : historysvc::Detail{};
  }
  static v1::ToolCall Call(const std::string& tool, const std::string& args) {
    v1::ToolCall c;
    c.set_call_id("call-1");
    c.set_tool(tool);
    c.set_args_json(args);
    c.set_mutating(true);
    return c;
  }

  // The declaration order matters: members are destroyed in reverse, so the service goes before
  // the holder it points to, and the directory with the database file goes last.
  storage::testing::TempDir dir_;
  std::unique_ptr<storage::Holder> holder_;
  std::unique_ptr<historysvc::Service> history_;
};

TEST_F(TranscriptRecorderTest, NoRecorderWithoutHistoryOrId) {
  EXPECT_EQ(NewTranscriptRecorder(nullptr, "s1", "/", false), nullptr);
  EXPECT_EQ(New("  "), nullptr);
  // The prompt is trimmed first, then the note follows after a blank line. With a blank prompt
  // only the note is left, with no empty lines ahead of it.
  EXPECT_EQ(TranscriptUserPrompt("  why? ", 2), "why?\n\n[User attached 2 file(s)]");
  EXPECT_EQ(TranscriptUserPrompt(" ", 1), "[User attached 1 file(s)]");
}

TEST_F(TranscriptRecorderTest, ARoundOfTextAToolResultAndTheEnd) {
  auto rec = New(" s1 ");
  ASSERT_NE(rec, nullptr);
  // The padded id and model family and the upper-case effort are stored as "s1", "gpt" and "high".
  rec->Start(std::string(513, 't'), "why is the disk full?", " gpt ", "HIGH", 1);
  rec->UpdateGeneratedTitle("Disk usage");  // the 513-character title was not locked

  // Neighbouring deltas of one kind and block id grow one block, so these three are stored as the
  // single text "The disk is full."
  for (const char* delta : {"The ", "disk ", "is full."}) rec->RecordText("content", delta, "", 2);
  rec->RecordText("reasoning", "think", "r1", 0);
  // A text of kind "system" leaves no block, as the expected list below shows.
  rec->RecordText("system", "ignored", "", 0);
  // The message of 300 characters is cut to 240 plus "...", and "turn" is stored under the name
  // round_no. It also moves the answer from round 2 to round 3.
  rec->RecordStatus(base::Json::parse(R"({"phase":"tool_wait","message":")" +
                                      std::string(300, 'm') + R"(","turn":3})"));
  rec->RecordStatus(base::Json::parse(R"({"phase":"not_kept","message":"x"})"));
  // This status adds no block of its own, and the answer still ends with round number 3.
  rec->RecordStatus(base::Json::parse(R"({"phase":"tool_wait","round_no":"2"})"));
  // Reasoning and a status lie between this text and the first one, so it opens a new content
  // block. In the message's plain content the two are joined by a blank line, and round 0 leaves
  // the number at 3.
  rec->RecordText("content", "More.", "", 0);
  rec->FlushAssistant();

  // 799 ASCII bytes, then a 3-byte character cut by the 800-byte preview.
  const std::string output = std::string(799, 'o') + "\xe2\x9c\x93" + std::string(98, 'z');
  const auto call = Call("read_file", R"({"path":"logs/app.log","token":"hunter2"})");
  rec->RecordToolResult(&call, true, output, "", false);
  // A null call writes nothing, which the count of three messages below confirms.
  rec->RecordToolResult(nullptr, true, "x", "", false);
  // An empty status closes the session as "completed".
  rec->Finish("", "done");
  rec->Finish("error", "again");  // the first close wins

  auto d = Detail("s1");
  EXPECT_EQ(d.session.title, "Disk usage");
  EXPECT_EQ(d.session.status, "completed");
  EXPECT_EQ(d.session.model_family, "gpt");
  EXPECT_EQ(d.session.reasoning_effort, "high");
  EXPECT_EQ(d.session.project_root, "/srv/app");
  EXPECT_GT(d.session.ended_at, 0);
  ASSERT_EQ(d.messages.size(), 3u);

  EXPECT_EQ(d.messages[0].role, "user");
  EXPECT_EQ(d.messages[0].content, "why is the disk full?\n\n[User attached 1 file(s)]");
  EXPECT_EQ(d.messages[0].seq, 1);

  const auto& answer = d.messages[1];
  EXPECT_EQ(answer.role, "assistant");
  // Only the content blocks make up the plain text; reasoning and status are found in the blocks
  // alone.
  EXPECT_EQ(answer.content, "The disk is full.\n\nMore.");
  EXPECT_EQ(answer.round_no, 3);
  const std::vector<TranscriptBlock> blocks = {
      {"content", "The disk is full.", ""},
      {"reasoning", "think", "r1"},
      {"status",
       R"({"message":")" + std::string(240, 'm') + R"(...","phase":"tool_wait","round_no":3})", ""},
      {"content", "More.", ""}};
  EXPECT_EQ(answer.content_blocks, blocks);

  const auto& tool = d.messages[2];
  EXPECT_EQ(tool.role, "system");
  EXPECT_EQ(tool.content, "[read_file OK]");
  EXPECT_EQ(tool.seq, 3);
  ASSERT_TRUE(tool.content_blocks && tool.content_blocks->size() == 1);
  EXPECT_EQ((*tool.content_blocks)[0].kind, "tool");
  // The keys come in alphabetical order. The preview keeps 800 bytes: 799 letters and the first
  // byte of the check mark, which is no valid character by itself and so appears as one escaped
  // U+FFFD before the "...". The token argument is masked while the path stays readable and is
  // repeated as target_path.
  EXPECT_EQ((*tool.content_blocks)[0].text,
            R"({"args_json":"{\"path\":\"logs/app.log\",\"token\":\"[REDACTED_ARG]\"}",)"
            R"("call_id":"call-1","error_code":"",)"
            R"("mutating":true,"ok":true,"output_preview":")" +
                std::string(799, 'o') + R"(\ufffd)" +
                R"(...","target_path":"logs/app.log","tool":"read_file","truncated":false})");
}

TEST_F(TranscriptRecorderTest, ARetriedRoundDropsItsUnflushedText) {
  auto rec = New("s1");
  rec->Start("", "p", "", "", 0);
  rec->RecordText("content", "kept", "", 1);
  // This status separates the two texts. "kept" lies ahead of it and survives the retry, although
  // both carry round number 1.
  rec->RecordStatus(base::Json::parse(R"({"phase":"llm_first_event"})"));
  rec->RecordText("content", "dropped", "", 1);
  rec->RecordText("reasoning", "dropped too", "r", 1);
  // The phase is trimmed before it is compared. The retry removes the content and the reasoning
  // gathered after the previous status, but both status blocks stay.
  rec->RecordStatus(base::Json::parse(R"({"phase":" no_tool_retry ","round_no":1})"));
  // No flush was called, so Finish itself has to write what is still gathered.
  rec->Finish("canceled", "");

  auto d = Detail("s1");
  EXPECT_EQ(d.session.status, "canceled");
  ASSERT_EQ(d.messages.size(), 2u);
  const std::vector<TranscriptBlock> blocks = {
      {"content", "kept", ""},
      {"status", R"({"phase":"llm_first_event"})", ""},
      {"status", R"({"phase":"no_tool_retry","round_no":1})", ""}};
  EXPECT_EQ(d.messages[1].content_blocks, blocks);
  EXPECT_EQ(d.messages[1].content, "kept");
}

TEST_F(TranscriptRecorderTest, AForkClosesTheOldSessionAndNumbersAfresh) {
  auto rec = New("s1");
  rec->Start("My title", "first", "", "", 0);
  rec->RecordText("content", "before the fork", "", 1);
  // An empty parent id makes the current session the parent, here "s1". The text gathered so far
  // must be stored under the old id before the recorder switches to "f1", otherwise it would end
  // up in the fork.
  rec->BeginFork("", " f1 ", "try another way");
  rec->RecordText("content", "in the fork", "", 1);
  rec->Finish("completed", "");

  auto old = Detail("s1");
  EXPECT_EQ(old.session.status, "interrupted");
  EXPECT_EQ(old.session.title, "My title");
  ASSERT_EQ(old.messages.size(), 2u);
  EXPECT_EQ(old.messages[1].content, "before the fork");

  auto fork = Detail("f1");
  EXPECT_EQ(fork.session.parent_session_id, "s1");
  EXPECT_EQ(fork.session.prompt, "try another way");
  EXPECT_EQ(fork.session.status, "completed");
  ASSERT_EQ(fork.messages.size(), 2u);
  // The fork counts from 1 again, and its own prompt is its first message.
  EXPECT_EQ(fork.messages[0].seq, 1);
  EXPECT_EQ(fork.messages[0].role, "user");
  EXPECT_EQ(fork.messages[0].content_blocks,
            (std::vector<TranscriptBlock>{{"text", "try another way", ""}}));
  EXPECT_EQ(fork.messages[1].content, "in the fork");
}

TEST_F(TranscriptRecorderTest, AResumeKeepsItsTitleAndAdoptionReKeys) {
  auto first = New("s1");
  first->Start("Old title", "first", "", "", 0);
  first->Finish("completed", "");

  // A resumed session keeps the title already stored, against both the title given to Start and
  // the generated one, while the prompt is replaced by the new one.
  auto rec = New("s1", /*resuming=*/true);
  rec->Start("New title", "second", "", "", 0);
  rec->UpdateGeneratedTitle("Generated");
  // From here on the session is found under the trimmed server id, with its title carried over,
  // and later messages go there too.
  ASSERT_TRUE(rec->AdoptServerSessionID(" srv-1 "));
  EXPECT_EQ(rec->SessionID(), "srv-1");
  rec->RecordText("content", "answer", "", 1);
  rec->Finish("completed", "");

  auto d = Detail("srv-1");
  EXPECT_EQ(d.session.title, "Old title");
  EXPECT_EQ(d.session.prompt, "second");
  ASSERT_FALSE(d.messages.empty());
  EXPECT_EQ(d.messages.back().content, "answer");
}

TEST_F(TranscriptRecorderTest, AnAnswerIsStoredWhileItStreams) {
  auto rec = New("s1");
  rec->Start("", "why?", "", "", 0);
  auto assistant = [&]() -> std::string {
    for (const auto& m : Detail("s1").messages) {
      if (m.role == "assistant") return m.content;
    }
    return "<none>";
  };
  // The answer is written by another thread at most once per interval, so the test polls every 50
  // ms for up to 10 seconds. It returns the last text seen, so a failure shows what was actually
  // stored.
  auto stored = [&](const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + 10 * kStreamedTextInterval;
    while (assistant() != want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kStreamedTextInterval / 20);
    }
    return assistant();
  };
  // No flush comes: a session cut now must still hold what was shown.
  rec->RecordText("content", "Part one. ", "", 1);
  EXPECT_EQ(stored("Part one. "), "Part one. ");
  // The second part has to update the message already written, not add another; the count of two
  // messages at the end depends on it.
  rec->RecordText("content", "Part two.", "", 1);
  EXPECT_EQ(stored("Part one. Part two."), "Part one. Part two.");

  // The end of the round completes the same message.
  rec->RecordText("reasoning", "checked", "r1", 1);
  rec->FlushAssistant();
  rec->Finish("", "");
  const auto d = Detail("s1");
  ASSERT_EQ(d.messages.size(), 2u);
  EXPECT_EQ(d.messages[1].content, "Part one. Part two.");
  // The answer keeps the number it got with its first streamed write, directly after the prompt.
  EXPECT_EQ(d.messages[1].seq, 2);
  ASSERT_TRUE(d.messages[1].content_blocks);
  EXPECT_EQ(d.messages[1].content_blocks->size(), 2u);
}

// A round's answer goes to the store with the tool result that follows it; without one it is
// stored alone soon after, in its place.
TEST_F(TranscriptRecorderTest, AFlushedAnswerIsStoredWithoutAToolResultToo) {
  auto rec = New("s1");
  rec->Start("", "why?", "", "", 0);
  // Waits until at least the wanted number of messages is stored, and returns what there is when
  // the time runs out.
  auto messages = [&](size_t want) {
    const auto deadline = std::chrono::steady_clock::now() + 10 * kStreamedTextInterval;
    auto d = Detail("s1");
    while (d.messages.size() < want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kStreamedTextInterval / 20);
      d = Detail("s1");
    }
    return d.messages;
  };
  const auto call = Call("read_file", R"({"path":"a.txt"})");
  // Rounds of their own: the store takes an equal message of one round and millisecond for a
  // repeat.
  struct Round {
    const char* text;
    size_t want;
    int64_t no;
  };
  // The wanted counts include what came before: prompt and first answer make 2, the tool result
  // makes 3, and the second answer makes 4. The last tool result brings the total to 5.
  for (const Round& round : {Round{"first", 2u, 1}, Round{"second", 4u, 2}}) {
    rec->RecordText("content", round.text, "", round.no);
    rec->FlushAssistant();
    const auto stored = messages(round.want);
    ASSERT_EQ(stored.size(), round.want) << round.text;
    EXPECT_EQ(stored.back().content, round.text);
    rec->RecordToolResult(&call, true, "text", "", false);
  }
  const auto d = Detail("s1");
  ASSERT_EQ(d.messages.size(), 5u);
  for (size_t i = 0; i < d.messages.size(); ++i) {
    // Numbers without gaps show that an answer written late, by itself, still takes the place it
    // had when it was flushed.
    EXPECT_EQ(d.messages[i].seq, static_cast<int64_t>(i + 1));
    EXPECT_EQ(d.messages[i].role, i == 0 ? "user" : i % 2 == 1 ? "assistant" : "system");
  }
}

TEST_F(TranscriptRecorderTest, AnAnswerPastWhatAMessageStoresIsKeptCutWithItsSize) {
  auto rec = New("s1");
  rec->Start("", "why?", "", "", 0);
  const std::string delta(64 * 1024, 'x');
  // 48 deltas of 65,536 bytes make 3,145,728 bytes, the number the closing note must give.
  for (int i = 0; i < 48; ++i) rec->RecordText("content", delta, "", 1);  // 3 MiB
  rec->FlushAssistant();
  rec->Finish("", "");
  const auto d = Detail("s1");
  ASSERT_EQ(d.messages.size(), 2u);
  const std::string& content = d.messages[1].content;
  EXPECT_LE(content.size(), historysvc::kMaxMessageTextBytes);
  // The lower bound catches a cut that throws away far more than the limit asks for.
  EXPECT_GT(content.size(), historysvc::kMaxMessageTextBytes / 2);
  EXPECT_TRUE(content.ends_with("[… cut: the whole text has 3145728 bytes]"))
      << content.substr(content.size() - 80);
}

}  // namespace
}  // namespace fenwyr::agentsvc

namespace fenwyr::agentsvc {
namespace {

// Provides only the directory; the test opens the store itself.
class TranscriptRedactionTest : public ::testing::Test {
 protected:
  storage::testing::TempDir dir_;
};

TEST_F(TranscriptRedactionTest, SecretsInToolResultsAndStatusMessagesStayOutOfTheHistory) {
  auto db = storage::Open(dir_.Join("h.db"));
  ASSERT_TRUE(db) << db.error().message();
  storage::Holder holder(*db);
  historysvc::Service history(&holder);
  auto rec = NewTranscriptRecorder(HistoryServiceOver(&history), "s1", "/p", false);
  rec->Start("", "p", "", "", 0);
  // The same token is placed in a status message, in a command line and in the tool output, so
  // each of these paths has to mask it by itself.
  const std::string token = "ghp_" + std::string(36, 'a');
  rec->RecordStatus(
      base::Json::parse(R"({"phase":"tool_wait","message":"using )" + token + R"("})"));
  v1::ToolCall call;
  call.set_call_id("c1");
  call.set_tool("run_command");
  call.set_args_json(R"({"command":"curl -H 'Authorization: Bearer )" + token + R"('"})");
  rec->RecordToolResult(&call, true, "password=hunter2hunter2\nGITHUB_TOKEN=" + token, "", false);
  rec->Finish("completed", "");

  auto d = history.GetSessionDetail(base::Context(), "s1");
  ASSERT_TRUE(d) << d.error().message();
  // Prompt, answer with the status block, and tool result. Without this check the loop below could
  // pass by having nothing to look at.
  ASSERT_GE(d->messages.size(), 3u);
  for (const auto& m : d->messages) {
    // Blocks are optional on a message, and one without them counts as an empty list.
    for (const auto& b : m.content_blocks.value_or(std::vector<historysvc::TranscriptBlock>{})) {
      EXPECT_EQ(b.text.find(token), std::string::npos) << b.text;
      EXPECT_EQ(b.text.find("hunter2hunter2"), std::string::npos) << b.text;
    }
  }
}

}  // namespace
}  // namespace fenwyr::agentsvc
