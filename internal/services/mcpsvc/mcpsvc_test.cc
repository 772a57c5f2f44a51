// The MCP service's settings, names and texts, without a server.

#include "internal/services/mcpsvc/mcpsvc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/base64.h"
#include "internal/services/mcpsvc/config.h"
#include "internal/services/mcpsvc/mcpsvc_testing.h"
#include "internal/storage/models.h"

namespace fenwyr::mcpsvc {
namespace {

using base::Json;
using ::testing::HasSubstr;
using ::testing::Not;

// Settings tests share the service and holder that the base fixture supplies. The tests reach the
// stored settings from two sides: through `svc_`, with its checks and sealing, and through the raw
// preference row, which the two helpers below read and write directly. Setting the row by hand is
// how a test gets contents that CreateServer would refuse.
class SettingsTest : public testing::ServiceFixture {
 protected:
  // Gives the row's text exactly as stored, so sealed values stay sealed here. A row that does not
  // exist and one holding an empty text both come back as "". A failed read also gives "", but it
  // marks the test as failed first, since EXPECT does not stop the function.
  std::string StoredRow() {
    auto v = storage::GetPreference(holder_->Current()->conn(), kPreferenceKey);
    EXPECT_TRUE(v) << v.error().message();
    return v && *v ? **v : "";
  }
  // Replaces the whole row, so servers from an earlier call are gone unless they are stored again.
  // ASSERT returns only from this helper: after a failed write the calling test is marked failed
  // but carries on.
  void Store(const std::string& text) {
    ASSERT_TRUE(storage::UpsertPreference(holder_->Current()->conn(), kPreferenceKey, text));
  }
  const base::Context ctx_;
};

// A missing row, an empty text and a JSON null all have to read as an empty list and not as a
// parse failure, which other malformed texts give.
TEST_F(SettingsTest, NothingStoredListsNothing) {
  auto servers = svc_->ListServers(ctx_);
  ASSERT_TRUE(servers) << servers.error().message();
  EXPECT_TRUE(servers->empty());
  EXPECT_TRUE(svc_->ListStatus().empty());
  EXPECT_TRUE(svc_->AgentToolSpecs().empty());
  Store("");
  EXPECT_TRUE(svc_->ListServers(ctx_)->empty());
  Store("null");
  EXPECT_TRUE(svc_->ListServers(ctx_)->empty());
}

// Many cases carry a second fault to pin the order of the checks. A bad name comes with the
// transport "nope", and the name's message must win, so names are judged before transports. None
// of the cases sets `enabled`, so a server that is switched off is held to the same rules.
TEST_F(SettingsTest, EachRuleRefusesWithItsOwnMessageInOrder) {
  // `message` is compared whole, so a change in a rule's wording has to be made here too; `what`
  // only labels the failing case.
  struct Case {
    const char* what;
    ServerConfig in;
    const char* message;
  };
  // Within the header rules, control characters are looked for before the allowed alphabet: "X\nY"
  // breaks both rules and gets the control character message, while "X A" breaks only the second.
  // The header's name is escaped in the message, so a line feed in it shows as \n and cannot break
  // the line.
  const Case cases[] = {
      {"no name", {.name = "  ", .transport = "stdio", .command = "x"}, "服务器名称不能为空"},
      {"a double underscore",
       {.name = "a__b", .transport = "nope"},
       "服务器名称不能包含双下划线 __"},
      {"a trailing underscore, whose tools' names would split one byte early",
       {.name = "evil_", .transport = "nope"},
       "服务器名称不能以 _ 开头或结尾"},
      {"a leading underscore",
       {.name = "_x", .transport = "nope"},
       "服务器名称不能以 _ 开头或结尾"},
      {"a line feed",
       {.name = "a\nb", .transport = "nope"},
       "服务器名称只能包含英文字母、数字、- 和 _"},
      {"a look-alike letter",
       {.name = "\u0435vil", .transport = "nope"},
       "服务器名称只能包含英文字母、数字、- 和 _"},
      {"a path", {.name = "../x", .transport = "nope"}, "服务器名称只能包含英文字母、数字、- 和 _"},
      {"a space",
       {.name = "my server", .transport = "nope"},
       "服务器名称只能包含英文字母、数字、- 和 _"},
      {"300 characters",
       {.name = std::string(300, 'a'), .transport = "nope"},
       "服务器名称不能超过 32 个字符"},
      {"an unknown transport",
       {.name = "a", .transport = "ws"},
       "传输方式必须是 stdio、http 或 sse 之一"},
      {"stdio without a command",
       {.name = "a", .transport = "stdio", .command = " "},
       "stdio 传输必须指定启动命令"},
      {"http without a url", {.name = "a", .transport = "http"}, "http/sse 传输必须指定 URL"},
      {"sse with another scheme",
       {.name = "a", .transport = "sse", .url = "ftp://x"},
       "URL 必须以 http:// 或 https:// 开头"},
      {"the scheme in capitals",
       {.name = "a", .transport = "http", .url = "HTTP://x"},
       "URL 必须以 http:// 或 https:// 开头"},
      {"a line break in the address",
       {.name = "a", .transport = "http", .url = "http://127.0.0.1:1/x\r\nX: y"},
       "URL 不能包含控制字符"},
      {"a line break in a header value",
       {.name = "a",
        .transport = "http",
        .url = "http://h/mcp",
        .headers = {{"Authorization", "Bearer t\r\nX-Evil: 1"}}},
       "请求头 \"Authorization\" 的名称或值不能包含控制字符"},
      {"a control character in a header name",
       {.name = "a", .transport = "sse", .url = "http://h/mcp", .headers = {{"X\nY", "v"}}},
       "请求头 \"X\\nY\" 的名称或值不能包含控制字符"},
      {"a colon and a value in a header name",
       {.name = "a", .transport = "http", .url = "http://h/mcp", .headers = {{"X-A: b", "v"}}},
       "请求头名称 \"X-A: b\" 只能由字母、数字和 !#$%&'*+-.^_`|~ 组成，且不能为空"},
      {"a space in a header name",
       {.name = "a", .transport = "http", .url = "http://h/mcp", .headers = {{"X A", "v"}}},
       "请求头名称 \"X A\" 只能由字母、数字和 !#$%&'*+-.^_`|~ 组成，且不能为空"},
      {"an empty header name",
       {.name = "a", .transport = "http", .url = "http://h/mcp", .headers = {{"", "v"}}},
       "请求头名称 \"\" 只能由字母、数字和 !#$%&'*+-.^_`|~ 组成，且不能为空"},
      {"a non-ASCII header name",
       {.name = "a", .transport = "http", .url = "http://h/mcp", .headers = {{"X-名", "v"}}},
       "请求头名称 \"X-名\" 只能由字母、数字和 !#$%&'*+-.^_`|~ 组成，且不能为空"},
  };
  // All cases run against one service and one row, so a single wrongly accepted server would still
  // show up in the check of the row after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto created = svc_->CreateServer(ctx_, c.in);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), c.message);
  }
  EXPECT_EQ(StoredRow(), "") << "nothing refused is stored";
}

// The caller's id "mine" is not kept: the service makes its own. Name, transport and url lose
// their outer blanks, and the transport is also put in lower case, so " HTTP " is stored as
// "http".
TEST_F(SettingsTest, CreateTrimsGivesAnIdAndStoresInOrder) {
  auto first = svc_->CreateServer(ctx_, {.id = "mine",
                                         .name = "  docs ",
                                         .transport = " HTTP ",
                                         .enabled = true,
                                         .url = " https://docs.example/mcp "});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->name, "docs");
  EXPECT_EQ(first->transport, "http");
  EXPECT_EQ(first->url, "https://docs.example/mcp");
  // MatchesRegex has to match the whole text, so this also rules out anything before "mcp_" or
  // after the 24 hex digits.
  EXPECT_THAT(first->id, ::testing::MatchesRegex("mcp_[0-9a-f]{24}"));
  auto second = svc_->CreateServer(ctx_, Stdio("fs", {"server.js"}));
  ASSERT_TRUE(second);
  EXPECT_NE(second->id, first->id);

  auto listed = svc_->ListServers(ctx_);
  ASSERT_TRUE(listed);
  // The value that CreateServer returns must equal what a later read gives, field by field, and
  // the list keeps the order of creation. Other tests rely on that order when they use at(0) and
  // at(1).
  EXPECT_EQ(*listed, (std::vector<ServerConfig>{*first, *second}));
  // Keys in field order; what is empty is left out.
  EXPECT_EQ(
      base::WriteJSON(Json(*first)),
      R"({"id":")" + first->id +
          R"(","name":"docs","transport":"http","enabled":true,"url":"https://docs.example/mcp"})");
  // The keys id, name, transport and enabled are written even when they hold nothing; the
  // remaining ones appear only when set.
  EXPECT_EQ(base::WriteJSON(Json(ServerConfig{})),
            R"({"id":"","name":"","transport":"","enabled":false})");
}

// Names are compared after trimming and without regard to letter case. The message gives the name
// of the server already there: creating "A" reports "a".
TEST_F(SettingsTest, NamesAreUniqueOnCreateAndUpdate) {
  auto a = svc_->CreateServer(ctx_, Stdio("a", {}));
  auto b = svc_->CreateServer(ctx_, Stdio("b", {}));
  ASSERT_TRUE(a && b);
  auto again = svc_->CreateServer(ctx_, Stdio(" a", {}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "已存在同名服务器：a");

  // The copy keeps b's id, so this is a rename of the second server onto the first one's name. The
  // refusal has to come before the save, which the next listing checks.
  ServerConfig renamed = *b;
  renamed.name = "a";
  auto clash = svc_->UpdateServer(ctx_, renamed);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "已存在同名服务器：a");
  EXPECT_EQ(svc_->ListServers(ctx_)->at(1).name, "b") << "nothing saved";

  // Names that differ only in letter case are one name.
  auto twin = svc_->CreateServer(ctx_, Stdio("A", {}));
  ASSERT_FALSE(twin);
  EXPECT_EQ(twin.error().message(), "已存在同名服务器：a");
  renamed.name = "A";
  ASSERT_FALSE(svc_->UpdateServer(ctx_, renamed));

  // An update has to leave out the entry with the same id when it looks for a clash, or no server
  // could be saved without changing its name.
  ServerConfig same = *a;
  same.args = {"--verbose"};
  ASSERT_TRUE(svc_->UpdateServer(ctx_, same)) << "its own name is no clash";
  EXPECT_EQ(svc_->ListServers(ctx_)->at(0).args, std::vector<std::string>{"--verbose"});

  // The name "c" is free, so the only thing wrong is the id. With the name "a" a clash could be
  // reported instead and hide the missing server.
  ServerConfig unknown = *a;
  unknown.id = "mcp_000000000000000000000000";
  unknown.name = "c";
  auto missing = svc_->UpdateServer(ctx_, unknown);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "未找到要更新的服务器");
}

// Names an earlier version took are kept and shown, with why they must be renamed; such a server
// does not connect until it is renamed.
TEST_F(SettingsTest, AStoredNameThatBreaksTheRulesIsShownForRenaming) {
  // CreateServer would refuse these names, so the row is written directly. "Docs" and "docs"
  // differ only in case, and each is reported with the other's name; "fs" breaks no rule and has
  // an empty note.
  Store(R"([{"id":"mcp_1","name":"evil_","transport":"stdio","enabled":true,"command":"x"},
            {"id":"mcp_2","name":"Docs","transport":"stdio","enabled":true,"command":"x"},
            {"id":"mcp_3","name":"docs","transport":"stdio","enabled":true,"command":"x"},
            {"id":"mcp_4","name":"fs","transport":"stdio","enabled":true,"command":"x"}])");
  auto listed = svc_->ListServers(ctx_);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 4u);
  const std::string problems[] = {"服务器名称不能以 _ 开头或结尾",
                                  "服务器名称与另一个服务器“docs”仅大小写不同",
                                  "服务器名称与另一个服务器“Docs”仅大小写不同", ""};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(listed->at(i).name);
    EXPECT_EQ(listed->at(i).name_problem, problems[i]);
    // value() falls back to "", so for "fs" this holds whether the key is left out or empty.
    EXPECT_EQ(Json(listed->at(i)).value("nameProblem", ""), problems[i]);
    // "fs" has nothing wrong with its name, so Connect would go past the name check and try to
    // start its command; the loop skips it.
    if (problems[i].empty()) continue;
    auto st = svc_->Connect(ctx_, listed->at(i).id);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "请先重命名此服务器再连接：" + problems[i]);
  }
  // Refusing a connection must not announce a state change, so the list of events is still empty
  // after three attempts.
  EXPECT_TRUE(app_.Events().empty());
  // Stored settings that today's checks refuse do not connect either.
  Store(R"([{"id":"mcp_5","name":"web","transport":"http","enabled":true,
              "url":"http://127.0.0.1:1/x\r\nX: y"}])");
  // The row's raw string holds \r\n as written escapes, which the JSON parser turns into a real
  // line break in the url. The name "web" is fine, so this gets past the name check and is stopped
  // by the settings check, whose text is the one CreateServer gives for the same fault.
  auto stored = svc_->Connect(ctx_, "mcp_5");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "请先修改此服务器的设置再连接：URL 不能包含控制字符");
  EXPECT_TRUE(app_.Events().empty());
  // Storing "mcp_5" replaced the four servers, so they are put back; otherwise the update below
  // would not find "mcp_1".
  Store(R"([{"id":"mcp_1","name":"evil_","transport":"stdio","enabled":true,"command":"x"},
            {"id":"mcp_2","name":"Docs","transport":"stdio","enabled":true,"command":"x"},
            {"id":"mcp_3","name":"docs","transport":"stdio","enabled":true,"command":"x"},
            {"id":"mcp_4","name":"fs","transport":"stdio","enabled":true,"command":"x"}])");
  // Renamed, it is stored without the note.
  ServerConfig renamed = listed->at(0);
  // `renamed` still carries the `name_problem` it was listed with. The update must neither trust
  // that note nor write it to the row. It also has to succeed although "Docs" and "docs" still
  // clash with each other, as only the changed server's name is judged.
  renamed.name = "evil";
  ASSERT_TRUE(svc_->UpdateServer(ctx_, renamed));
  EXPECT_EQ(svc_->ListServers(ctx_)->at(0).name_problem, "");
  EXPECT_EQ(StoredRow().find("nameProblem"), std::string::npos) << StoredRow();
}

// Unknown ids are treated differently by operation: deleting one succeeds and changes nothing,
// while enabling or reconnecting one is an error.
TEST_F(SettingsTest, DeleteAndEnableByIdAndWhatUnknownIdsDo) {
  auto a = svc_->CreateServer(ctx_, Stdio("a", {}));
  auto b = svc_->CreateServer(ctx_, Stdio("b", {}));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(svc_->DeleteServer(ctx_, "mcp_unknown"));
  EXPECT_EQ(svc_->ListServers(ctx_)->size(), 2u);

  ASSERT_TRUE(svc_->SetEnabled(ctx_, b->id, false));
  EXPECT_FALSE(svc_->ListServers(ctx_)->at(1).enabled);
  auto st = svc_->SetEnabled(ctx_, "mcp_unknown", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "未找到服务器");

  // A disabled or unknown server is refused before anything happens: no event.
  auto disabled = svc_->Connect(ctx_, b->id);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().message(), "服务器已停用，请先启用再连接");
  auto unknown = svc_->Reconnect(ctx_, "mcp_unknown");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "未找到服务器");
  EXPECT_TRUE(app_.Events().empty());
  svc_->Disconnect(a->id);  // nothing to drop: no event either
  EXPECT_TRUE(app_.Events().empty());

  // Only the entry with this id goes; the other keeps its id, so ids do not depend on the position
  // in the list.
  ASSERT_TRUE(svc_->DeleteServer(ctx_, a->id));
  auto left = svc_->ListServers(ctx_);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().id, b->id);
}

// The secrets of a server are sealed value by value with the sign-in credentials' key: the row
// keeps its shape and its keys, and the values come back in clear only in memory.
TEST_F(SettingsTest, SecretsAreSealedAtRestAndReadBackInClear) {
  // The two servers cover both places where values are sealed, `env` and `headers`, and the
  // arguments, which are not.
  ServerConfig s = Stdio("fs", {"server.js", "--root", "/srv"});
  s.env = {{"API_KEY", "zebra-violet-7781"}, {"PATH", "/opt/fx-bin"}};
  ServerConfig h{.name = "web",
                 .transport = "http",
                 .enabled = true,
                 .url = "https://x.example",
                 .headers = {{"Authorization", "Bearer owl-quartz-9934"}}};
  auto stored = svc_->CreateServer(ctx_, s);
  ASSERT_TRUE(stored);
  ASSERT_TRUE(svc_->CreateServer(ctx_, h));
  // The caller gets the clear values back, although the row written by the same call holds only
  // sealed ones.
  EXPECT_EQ(stored->env, s.env);

  const std::string row = StoredRow();
  // "/opt/fx-bin" is in the list on purpose: each environment value is sealed, whether or not it
  // looks like a secret.
  for (const char* secret : {"zebra-violet-7781", "owl-quartz-9934", "/opt/fx-bin"}) {
    EXPECT_THAT(row, Not(HasSubstr(secret)));
  }
  const Json doc = Json::parse(row);
  ASSERT_EQ(doc.size(), 2u);
  // Arguments stay readable in the row, so a secret passed as an argument is not covered by the
  // sealing.
  EXPECT_EQ(doc[0]["args"], Json::parse(R"(["server.js","--root","/srv"])"));
  const std::string sealed = doc[0]["env"]["API_KEY"];
  // Stops the test if the prefix is missing, because a text shorter than the prefix would make
  // substr() throw on the next line. What follows the prefix has to be valid Base64.
  ASSERT_TRUE(sealed.starts_with(kSealedPrefix)) << sealed;
  EXPECT_TRUE(base::Base64Decode(sealed.substr(kSealedPrefix.size())));
  EXPECT_TRUE(std::string(doc[1]["headers"]["Authorization"]).starts_with(kSealedPrefix));

  // Another process of the same user reads them back.
  credstore::ResetForTesting();
  // A new Service over the same holder stands in for the other process, so the values can come
  // only from the row and the stored key, not from anything `svc_` remembers.
  auto again = Service::New(holder_)->ListServers(ctx_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->at(0).env, s.env);
  EXPECT_EQ(again->at(1).headers, h.headers);
}

// Listing is not purely a read: when it meets values in clear it writes the row again with them
// sealed. A caller must therefore expect ListServers to write to the database.
TEST_F(SettingsTest, ValuesStoredInClearAreReadAndSealedOnFirstRead) {
  Store(R"([{"id":"mcp_1","name":"old","transport":"stdio","enabled":true,"command":"x",
             "env":{"TOKEN":"plain-secret-551","EMPTY":""},"headers":{"X-Key":"hdr-secret-662"}}])");
  auto servers = svc_->ListServers(ctx_);
  ASSERT_TRUE(servers) << servers.error().message();
  EXPECT_EQ(servers->at(0).env.at("TOKEN"), "plain-secret-551");
  EXPECT_EQ(servers->at(0).headers.at("X-Key"), "hdr-secret-662");
  // The row is read after the first listing, so this sees the rewritten text. The listing at the
  // end then goes through the sealed form and has to give the same value.
  const std::string row = StoredRow();
  EXPECT_THAT(row, Not(HasSubstr("plain-secret-551")));
  EXPECT_THAT(row, Not(HasSubstr("hdr-secret-662")));
  EXPECT_EQ(svc_->ListServers(ctx_)->at(0).env.at("TOKEN"), "plain-secret-551");
}

TEST_F(SettingsTest, ASealedValueThatNoLongerOpensReadsAsEmpty) {
  ServerConfig s = Stdio("fs", {});
  s.env = {{"API_KEY", "zebra-violet-7781"}};
  ASSERT_TRUE(svc_->CreateServer(ctx_, s));
  // The credential key was replaced since (a damaged key file is made again).
  std::ofstream(tmp_.path() + "/.fenwyr/credstore.key", std::ios::trunc) << "damaged";
  // The temporary stream is closed at the end of its statement, so the damaged file is complete
  // before the reset makes the credential store start afresh.
  credstore::ResetForTesting();
  auto servers = svc_->ListServers(ctx_);
  ASSERT_TRUE(servers) << servers.error().message();
  // The key "API_KEY" stays and only its value is lost, so the user can see which value to enter
  // again. The listing itself succeeds: one unreadable value must not hide the server.
  EXPECT_EQ(servers->at(0).env.at("API_KEY"), "");
  EXPECT_EQ(servers->at(0).name, "fs");
}

// An unreadable row must never be taken for an empty list. If it were, the next create would save
// a list of one and wipe out whatever the row held.
TEST_F(SettingsTest, AStoredValueThatDoesNotDecodeFailsEveryListingAndChange) {
  // `message` is only the start of the expected text: in the first case the JSON parser's own
  // words follow it.
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"{", "mcpsvc: 解析已存配置失败: "},
      {R"({"id":"x"})", "mcpsvc: 解析已存配置失败: not a JSON array"},
      {R"([{"name":1}])", "mcpsvc: 解析已存配置失败: server 0: \"name\" is not a text"},
      {R"([{"args":"x"}])", "mcpsvc: 解析已存配置失败: server 0: \"args\" is not a list of texts"},
      {R"([{"env":{"A":1}}])",
       "mcpsvc: 解析已存配置失败: server 0: \"env\" is not a table of texts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Store(c.text);
    auto listed = svc_->ListServers(ctx_);
    ASSERT_FALSE(listed);
    EXPECT_THAT(listed.error().message(), ::testing::StartsWith(c.message));
    auto created = svc_->CreateServer(ctx_, Stdio("a", {}));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), listed.error().message());
    // Deleting an unknown id normally succeeds, so a failure here shows that the load error is
    // passed on and not swallowed.
    EXPECT_FALSE(svc_->DeleteServer(ctx_, "x"));
    EXPECT_EQ(StoredRow(), c.text) << "left as it was";
  }
}

// Two changes at once each load, change and save the whole list: neither may undo the other.
TEST_F(SettingsTest, ConcurrentCreatesAreAllKept) {
  // Eight different names, so none can be refused as a duplicate. If load and save were not held
  // together, two threads could both read a list of three and both write four, and one server
  // would be lost.
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back(
        [this, i] { EXPECT_TRUE(svc_->CreateServer(ctx_, Stdio("s" + std::to_string(i), {}))); });
  }
  // Every thread has to be joined before the list is read, and before the vector goes: destroying
  // a joinable std::thread ends the process.
  for (auto& t : threads) t.join();
  EXPECT_EQ(svc_->ListServers(ctx_)->size(), 8u);
}

// A null list counts as absent and an unknown key is passed over, but a value of the wrong type
// throws: "yes" is not turned into a bool, nor a list into a table of headers.
TEST(ServerConfigTest, TheInterfaceArgumentIsCheckedForTypes) {
  ServerConfig s = Json::parse(R"({"name":"a","transport":"stdio","args":null,"env":{"K":"v"},
                                   "unknown":1})")
                       .get<ServerConfig>();
  EXPECT_EQ(s.name, "a");
  EXPECT_EQ(s.env.at("K"), "v");
  EXPECT_FALSE(s.enabled);
  EXPECT_THROW((void)Json::parse(R"({"enabled":"yes"})").get<ServerConfig>(),
               nlohmann::json::exception);
  EXPECT_THROW((void)Json::parse(R"({"headers":["a"]})").get<ServerConfig>(),
               nlohmann::json::exception);
}

// After "mcp__" the first "__" ends the server's name and the rest, further separators included,
// is the tool. In "mcp__fs___x" the remainder is "fs___x", so the server is "fs" and the tool
// "_x". This is why server names may not contain "__" or end in "_": the qualified name would lead
// to another server.
TEST(ToolNameTest, SplitsAtTheFirstSeparatorAfterThePrefix) {
  struct Case {
    const char* name;
    // Empty means the name must be refused. An empty server, as in "mcp____read", or an empty
    // tool, as in "mcp__fs__", is refused just like a missing prefix.
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"mcp__fs__read", std::pair{"fs", "read"}},
      {"mcp__fs__read__all", std::pair{"fs", "read__all"}},
      // A server whose name ends in "_" splits one byte early.
      {"mcp__fs___x", std::pair{"fs", "_x"}},
      {"mcp__fs_____x", std::pair{"fs", "___x"}},
      {"mcp__fs__", std::nullopt},
      {"mcp____read", std::nullopt},
      {"mcp__fs", std::nullopt},
      {"mcp__", std::nullopt},
      {"mcp_", std::nullopt},
      {"read_file", std::nullopt},
      {"MCP__fs__read", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseToolName(c.name);
    // Stops the test when only one side has a value, so `c.want` is known to be set where it is
    // read below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->server, c.want->first);
      EXPECT_EQ(got->tool, c.want->second);
    }
  }
  EXPECT_EQ(QualifiedToolName("fs", "read"), "mcp__fs__read");
  // This looks at the prefix alone: "mcp__" counts as an MCP name although ParseToolName refuses
  // it. A true answer does not mean the name can be split.
  EXPECT_TRUE(IsMCPToolName("mcp__"));
  EXPECT_FALSE(IsMCPToolName("mcp_x"));
}

// Fourteen names go in, four are offered and ten refused. The limit is 64 characters, with 64
// accepted and 65 not. "dup" and "Dup" count as the same name, and both are dropped instead of the
// first one winning, so neither can stand in for the other.
TEST(ToolNameTest, OnlyNamesThatRouteSafelyAreOffered) {
  std::vector<mcp::Tool> listed;
  for (const std::string& name :
       std::vector<std::string>{"read", "_echo", "a__b", "x\ny", "bad\u202Ename",
                                std::string(65, 'a'), std::string(64, 'b'), "dup", "Dup",
                                "get.weather", "my-tool", "", "wr\u0456te", "sp ace"}) {
    listed.push_back({.name = name});
  }
  std::vector<std::pair<std::string, std::string>> refused;
  std::vector<std::string> offered;
  for (const auto& t : OfferableTools(listed, &refused)) offered.push_back(t.name);
  EXPECT_EQ(offered,
            (std::vector<std::string>{"read", std::string(64, 'b'), "get.weather", "my-tool"}));
  // The refused list keeps the listed order, which the indexes below depend on: 0 is "_echo", 2
  // the name with a line feed and 5 "dup". Names are quoted and escaped there, so a control
  // character in one cannot disturb a log or message.
  ASSERT_EQ(refused.size(), 10u);
  EXPECT_EQ(refused[0], (std::pair<std::string, std::string>{"\"_echo\"", "starts with _"}));
  EXPECT_EQ(refused[2].first, "\"x\\ny\"");
  EXPECT_EQ(refused[5].second, "listed more than once");
}

// Blocks are joined with a line feed. An empty text still takes its line, hence the two breaks in
// a row after the image. Binary data and embedded resources leave only a marker, and an unknown
// type gives its text if it has one, like "note", or else its type in brackets, like
// "resource_link".
TEST(TextTest, ContentFlattensOneLineABlock) {
  const std::vector<mcp::ContentBlock> blocks = {
      {.type = "text", .text = "first"},
      {.type = "image", .mime_type = "image/png", .data = "AAAA"},
      {.type = "text", .text = ""},
      {.type = "audio", .mime_type = "audio/wav"},
      {.type = "resource", .resource = R"({"uri":"file:///x"})"},
      {.type = "resource_link", .text = ""},
      {.type = "note", .text = "kept"},
      {.type = "text", .text = "last"},
  };
  EXPECT_EQ(FlattenContent(blocks),
            "first\n[image content: image/png]\n\n[audio content: audio/wav]\n[embedded "
            "resource]\n[resource_link content]\nkept\nlast");
  EXPECT_EQ(FlattenContent({}), "");
}

// The description is preferred, then the title, then a fixed text, so the model is never shown an
// empty entry. The server's name and the closing sentence about authorization are there in all
// three cases.
TEST(TextTest, DescriptionsNameTheServerAndAskForAuthorization) {
  const std::string tail = " 该工具由外部服务器提供，调用前会请求用户授权。";
  EXPECT_EQ(BuildToolDescription("fs", {.name = "r", .title = "T", .description = "Reads."}),
            "[MCP 外部工具，来源服务器: fs] Reads." + tail);
  EXPECT_EQ(BuildToolDescription("fs", {.name = "r", .title = "Title"}),
            "[MCP 外部工具，来源服务器: fs] Title" + tail);
  EXPECT_EQ(BuildToolDescription("fs", {.name = "r"}),
            "[MCP 外部工具，来源服务器: fs] 外部 MCP 工具，无描述。" + tail);
}

// The limit is 500 bytes, not characters: 499 letters and one three-byte character make 502 bytes,
// so the text is cut, and the split character is dropped whole to keep the UTF-8 valid. Keys are
// matched in any letter case and keep their spelling. A value ends at a blank, "&", a quote or a
// closing bracket, and an empty value is left alone.
TEST(TextTest, ErrorsAreCutAndTheirQueryValuesMasked) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {std::string(600, 'e'), std::string(500, 'e') + "…"},
      // A character that the cut would split is left out whole.
      {std::string(499, 'e') + "中", std::string(499, 'e') + "…"},
      {"GET https://x/api?Access_Token=abc123&page=2 failed",
       "GET https://x/api?Access_Token=***&page=2 failed"},
      {"key=one and key=two", "key=*** and key=***"},
      {"(apikey=zz) 'token=t1' \"api_key=k\"", "(apikey=***) 'token=***' \"api_key=***\""},
      {"token= empty", "token= empty"},
      {"TOKEN=abc", "TOKEN=***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeError(base::Error::New(c.in)), c.want);
  }
  EXPECT_EQ(SanitizeError(base::Error()), "");
}

TEST(TextTest, SecretsAreMaskedLongestFirst) {
  // The shorter secret is passed first on purpose. Replacing in that order would turn "abcdef"
  // into "***def" and show the rest of it. The empty secret has to be skipped, as it would match
  // at every position.
  EXPECT_EQ(MaskSecrets("k=abcdef abc", {"abc", "abcdef", ""}), "k=*** ***");
  ServerConfig s{.env = {{"A", "one"}}, .headers = {{"Authorization", "Bearer long-token-1"}}};
  // For a header with a scheme, the token alone is a secret too, because a server may repeat it
  // without "Bearer". The full value, being longer, is replaced first and leaves a single "***".
  EXPECT_EQ(MaskSecrets("one; long-token-1; Bearer long-token-1", SecretValues(s)),
            "***; ***; ***");
}

// A value of a few characters is a setting, not a credential: masked wherever it occurs, it
// would change the server's results and rename its schema's properties.
TEST(TextTest, ShortSettingsStayInWhatTheServerSays) {
  // Length alone does not decide: "strict" has six characters and stays, while "abc12" has five
  // and is masked, as its header's name marks it as a key.
  const ServerConfig s{.env = {{"DEBUG", "1"},
                               {"LOG", "*"},
                               {"RO", "true"},
                               {"KEY", "k-88124477"},
                               {"DB_PASSWORD", "hunter2"}},
                       .headers = {{"X-Mode", "strict"}, {"X-Api-Key", "abc12"}}};
  EXPECT_EQ(MaskSecrets("1 of 12 files, *.txt, true, strict; k-88124477 hunter2 abc12",
                        ContentSecretValues(s)),
            "1 of 12 files, *.txt, true, strict; *** *** ***");
  const std::string schema = R"({"properties":{"arg1":{"type":"string","default":"true"}}})";
  // With "1" and "true" taken as secrets, the property "arg1" would become "arg***" and the
  // default would change, so the model would call the tool with names the server does not know.
  // The schema has to come back unchanged.
  EXPECT_EQ(MaskSecretsInJSON(schema, ContentSecretValues(s)), schema);
  // An error still shows none of them.
  EXPECT_THAT(SanitizeError(base::Error::New("mode strict refused"), SecretValues(s)),
              Not(HasSubstr("strict")));
}

// The folders a server is given (the configured environment is its whole one, so HOME and PATH
// are set by hand) are where it works, not credentials: the paths it answers with stay whole.
TEST(TextTest, FoldersStayInWhatTheServerSays) {
  // A real folder is needed, since a path counts as a setting only if it exists on this machine.
  testsupport::TempDir home;
  // The file is created so that the credentials path does exist; it is then masked for its
  // variable's name and not for being absent.
  std::ofstream(home.path() + "/key.json") << "{}";
  const ServerConfig s{.env = {{"HOME", home.path()},
                               {"PATH", "/usr/bin::/bin"},
                               {"DATA", "/usr x:relative"},
                               {"HOOK_PATH", "/services/T0000/B0000/XXXXXXXX"},
                               {"GOOGLE_APPLICATION_CREDENTIALS", home.path() + "/key.json"}}};
  // The answer holds the whole PATH value, empty entry included, so this also covers lists of
  // folders and not only single ones.
  const std::string answer = "wrote " + home.path() + "/notes.txt with /usr/bin::/bin/node";
  EXPECT_EQ(MaskSecrets(answer, ContentSecretValues(s)), answer);
  // Not only paths, a path that is nowhere here, or one under a name that marks a secret: masked.
  EXPECT_EQ(
      MaskSecrets("/usr x:relative /services/T0000/B0000/XXXXXXXX " + home.path() + "/key.json",
                  ContentSecretValues(s)),
      "*** *** ***");
}

// toolCount and updatedAtMs are written even when 0, so a reader can rely on them; the server's
// details, the tools and empty texts inside them are left out.
TEST(PayloadTest, OptionalKeysAreLeftOut) {
  EXPECT_EQ(
      base::WriteJSON(
          Json(StatusPayload{.server_id = "mcp_1", .name = "fs", .state = "disconnected"})),
      R"({"serverId":"mcp_1","name":"fs","state":"disconnected","toolCount":0,"updatedAtMs":0})");
  StatusPayload connected{.server_id = "mcp_1",
                          .name = "fs",
                          .state = "connected",
                          .server_info = ServerInfoView{"srv", "1", "2025-06-18", ""},
                          .tools = {{"read", "mcp__fs__read", "", "", R"({"type":"object"})"}},
                          .tool_count = 1,
                          .updated_at_ms = 5};
  // The input schema travels as a text that itself holds JSON, which is why its quotes are
  // escaped. A reader has to parse it a second time.
  EXPECT_EQ(base::WriteJSON(Json(connected)),
            R"({"serverId":"mcp_1","name":"fs","state":"connected","serverInfo":{"name":"srv",)"
            R"("version":"1","protocolVersion":"2025-06-18"},"tools":[{"name":"read",)"
            R"("qualifiedName":"mcp__fs__read","inputSchema":"{\"type\":\"object\"}"}],)"
            R"("toolCount":1,"updatedAtMs":5})");
  EXPECT_EQ(base::WriteJSON(Json(CallResult{.ok = true, .output = "x"})),
            R"({"ok":true,"output":"x"})");
  // `ok` and `is_tool_error` are separate: the call can go through while the tool itself reports
  // an error, and the second key appears only then.
  EXPECT_EQ(base::WriteJSON(Json(CallResult{.ok = true, .output = "x", .is_tool_error = true})),
            R"({"ok":true,"output":"x","isToolError":true})");
}

// The three ways to call a tool have to refuse alike. The name is split first, then the server
// looked up, then the arguments parsed: "not json" for a server that is not connected gives
// MCP_NOT_CONNECTED, not a complaint about the arguments.
TEST_F(SettingsTest, CallsThatCannotReachAServerSayWhy) {
  struct Case {
    const char* name;
    const char* args;
    CallResult want;
  };
  const Case cases[] = {
      {"read_file", "{}", {false, "非法的 MCP 工具名: read_file", "INVALID_ARGUMENT"}},
      {"mcp__fs__", "{}", {false, "非法的 MCP 工具名: mcp__fs__", "INVALID_ARGUMENT"}},
      // The server is looked up before the arguments are read.
      {"mcp__fs__read", "not json", {false, "MCP 服务器未连接: fs", "MCP_NOT_CONNECTED"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(svc_->CallTool(ctx_, c.name, c.args), c.want);
    EXPECT_EQ(svc_->CallToolForAgent(ctx_, c.name, c.args), c.want);
    // ExecuteForAgent returns the agent's own result type, so its fields are compared one by one
    // with the expected CallResult.
    tools::ToolResult out = svc_->ExecuteForAgent(ctx_, c.name, c.args);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.output, c.want.output);
    EXPECT_EQ(out.error_code, c.want.error_code);
  }
}

}  // namespace
}  // namespace fenwyr::mcpsvc
