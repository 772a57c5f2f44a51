#include "internal/tools/screen/screen.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace fenwyr::screen {
namespace {

// A window of given elements; hands out as many as the read may examine.
class FakeProvider : public Provider {
 public:
  WindowRead ReadActiveWindow(size_t limit) override {
    asked.push_back(limit);
    WindowRead r = window;
    if (r.elements.size() > limit) {
      r.elements.resize(limit);
      r.more = true;
    }
    return r;
  }
  WindowRead window;
  std::vector<size_t> asked;
};

Element Named(Role role, std::string name, std::string value = "") {
  return {.role = role, .name = std::move(name), .value = std::move(value)};
}

base::Json Output(const tools::ToolResult& r) {
  EXPECT_TRUE(r.ok) << r.output;
  auto j = base::ParseJSON(r.output);
  EXPECT_TRUE(j) << r.output;
  return j ? *j : base::Json();
}

TEST(ScreenReadTest, ArgumentErrors) {
  FakeProvider p;
  struct Case {
    std::string args;
    std::string want;
  };
  const Case cases[] = {
      {R"({"action":"read_element","selector":"  "})",
       "screen_read: selector is required for read_element"},
      {R"({"action":"click"})", "screen_read: action must be read_focused_window/read_element"},
      {R"({"action":"read_focused_window","max_nodes":"3"})",
       "json: cannot unmarshal string into field \"max_nodes\" of type integer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScreenReadWith(p, c.args), tools::Failure("INVALID_ARGUMENT", c.want)) << c.args;
  }
  EXPECT_TRUE(p.asked.empty());
}

TEST(ScreenReadTest, FiltersRolesAndKeyOrder) {
  FakeProvider p;
  Element hidden = Named(Role::kButton, "Hidden");
  hidden.showing = false;
  Element password = Named(Role::kEdit, "Password", "hunter2");
  password.password = true;
  p.window = {.title = "  Sign\tin \n",
              .process_name = "demo",
              .elements = {Named(Role::kWindow, "Sign in"), Named(Role::kPane, ""), hidden,
                           password, Named(Role::kEdit, "User", "  ada \n lovelace "),
                           Named(Role::kUnknown, "", "42")}};
  auto r = ScreenReadWith(p, R"({"action":" read_focused_window "})");
  EXPECT_EQ(r, tools::Success(
                   R"({"supported":true,"window_title":"Sign in","process_name":"demo","nodes":[)"
                   R"({"role":"Window","name":"Sign in"},{"role":"Edit","name":"Password"},)"
                   R"({"role":"Edit","name":"User","value":"ada lovelace"},)"
                   R"({"role":"Unknown","value":"42"}]})"));
}

TEST(ScreenReadTest, ElementLimitAndTruncation) {
  FakeProvider p;
  for (int i = 0; i < 1000; ++i)
    p.window.elements.push_back(Named(Role::kText, "t" + std::to_string(i)));
  struct Case {
    std::string max_nodes;
    size_t want_nodes;
  };
  for (const Case& c :
       {Case{"0", 400}, Case{"-5", 400}, Case{"1000", 400}, Case{"399", 399}, Case{"1", 1}}) {
    p.asked.clear();
    auto r =
        ScreenReadWith(p, R"({"action":"read_focused_window","max_nodes":)" + c.max_nodes + "}");
    auto j = Output(r);
    EXPECT_EQ(p.asked, std::vector<size_t>{c.want_nodes}) << c.max_nodes;
    EXPECT_EQ(j["nodes"].size(), c.want_nodes) << c.max_nodes;
    EXPECT_EQ(j["truncated"], true);
    EXPECT_TRUE(r.truncated);
  }
  // A window that fits is not truncated.
  p.window.elements.resize(3);
  auto r = ScreenReadWith(p, R"({"action":"read_focused_window"})");
  EXPECT_FALSE(r.truncated);
  EXPECT_FALSE(Output(r).contains("truncated"));
}

TEST(ScreenReadTest, TextAndOutputBudgets) {
  EXPECT_EQ(TruncateScreenText(std::string(2000, 'a')), std::string(512, 'a') + "\u2026");
  // "é" straddles byte 512: the cut half becomes U+FFFD when the result is encoded.
  FakeProvider p;
  p.window.elements = {Named(Role::kText, std::string(511, 'a') + "\u00e9" + "tail")};
  auto j = Output(ScreenReadWith(p, R"({"action":"read_focused_window"})"));
  EXPECT_EQ(j["nodes"][0]["name"], std::string(511, 'a') + "\uFFFD\u2026");

  // Nodes of 4 + 515 + 515 + 24 = 1058 bytes: the 31st crosses the 32 KiB budget.
  p.window.elements.clear();
  for (int i = 0; i < 100; ++i) {
    p.window.elements.push_back(Named(Role::kEdit, std::string(600, 'n'), std::string(600, 'v')));
  }
  auto r = ScreenReadWith(p, R"({"action":"read_focused_window"})");
  j = Output(r);
  EXPECT_EQ(j["nodes"].size(), 30u);
  EXPECT_EQ(j["truncated"], true);
  EXPECT_TRUE(r.truncated);
  EXPECT_LE(r.output.size(), 40000u);
}

TEST(ScreenReadTest, ReadElementMatchesNameOrValueIgnoringCase) {
  FakeProvider p;
  p.window.elements = {Named(Role::kButton, "Save"), Named(Role::kButton, "Cancel"),
                       Named(Role::kEdit, "File", "autosave.txt"), Named(Role::kText, "SAVED ✓")};
  auto j = Output(ScreenReadWith(p, R"({"action":"read_element","selector":" SAVE "})"));
  EXPECT_EQ(j["nodes"].size(), 3u);
  EXPECT_FALSE(j.contains("truncated"));
  EXPECT_EQ(p.asked, std::vector<size_t>{400});

  auto r = ScreenReadWith(p, R"({"action":"read_element","selector":"save","max_nodes":2})");
  j = Output(r);
  EXPECT_EQ(j["nodes"], base::ParseJSON(R"([{"role":"Button","name":"Save"},)"
                                        R"({"role":"Edit","name":"File","value":"autosave.txt"}])")
                            .value());
  EXPECT_EQ(j["truncated"], true);
  // Non-ASCII letters fold too.
  p.window.elements = {Named(Role::kText, "ÉTAT")};
  EXPECT_EQ(
      Output(ScreenReadWith(p, R"({"action":"read_element","selector":"état"})"))["nodes"].size(),
      1u);
}

TEST(ScreenReadTest, ProviderErrorsAreOkResults) {
  FakeProvider p;
  p.window = {.error = "no_foreground_window"};
  EXPECT_EQ(ScreenReadWith(p, R"({"action":"read_focused_window"})"),
            tools::Success(R"({"supported":true,"error":"no_foreground_window"})"));
  p.window = {.supported = false, .error = "atspi_unavailable: no accessibility bus"};
  EXPECT_EQ(
      ScreenReadWith(p, R"({"action":"read_element","selector":"x"})"),
      tools::Success(R"({"supported":false,"error":"atspi_unavailable: no accessibility bus"})"));
}

// What the screen shows goes to the service: a credential in a window's title, an element's name
// or its value is masked, also where the text is cut.
TEST(ScreenReadTest, SecretsOnTheScreenAreMasked) {
  std::string token = "ghp_";
  for (unsigned x = 11; token.size() < 40; x = x * 1103515245 + 12345) {
    token.push_back(
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"[(x >> 16) % 62]);
  }
  const std::string google_key = "AIza" + token.substr(4) + "Q9";  // 4 + 35 characters
  FakeProvider p;
  p.window.title = "deploy.env (" + token + ") - Editor";
  p.window.elements = {
      Named(Role::kText, "remote: " + token),
      Named(Role::kDocument, "notes", "HOST=db\nDB_PASSWORD=Summer(2024)!\nPORT=5432"),
      Named(Role::kEdit, "query", std::string(490, 'q') + " " + google_key),
  };
  const tools::ToolResult r = ScreenReadWith(p, R"({"action":"read_focused_window"})");
  ASSERT_TRUE(r.ok);
  for (const std::string& secret :
       {token.substr(0, 12), std::string("Summer(2024)!"), google_key.substr(0, 12)}) {
    EXPECT_EQ(r.output.find(secret), std::string::npos) << secret << " in " << r.output;
  }
  const base::Json j = Output(r);
  EXPECT_EQ(j["nodes"].size(), 3u);
  EXPECT_NE(j["window_title"].get<std::string>().find("Editor"), std::string::npos);
}

TEST(ScreenReadTest, EveryRoleHasAName) {
  EXPECT_EQ(RoleName(Role::kButton), "Button");
  EXPECT_EQ(RoleName(Role::kSeparator), "Separator");
  EXPECT_EQ(RoleName(Role::kUnknown), "Unknown");
  EXPECT_EQ(RoleName(static_cast<Role>(1000)), "Unknown");
}

}  // namespace
}  // namespace fenwyr::screen
