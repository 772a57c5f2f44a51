/*
 * Exercises the notification service mostly through a fake notifier, whose answers and records sit
 * in a State owned by the test. The Service owns the notifier, so this outside State is how a test
 * changes replies midway and reads what was sent. The last test uses the platform's own factory
 * instead.
 */
#include "internal/services/notifysvc/notifysvc.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>

namespace fenwyr::notifysvc {
namespace {

struct Sent {
  std::string id, title, body;
};

class FakeNotifier : public Notifier {
 public:
  struct State {
    base::Result<bool> authorized = true;
    base::Status send_result = base::Ok();
    int asked = 0;
    std::vector<Sent> sent;
  };
  explicit FakeNotifier(State* s) : s_(s) {}
  base::Result<bool> IsAuthorized() override {
    ++s_->asked;
    return s_->authorized;
  }
  base::Status Send(const std::string& id, const std::string& title,
                    const std::string& body) override {
    s_->sent.push_back({id, title, body});
    return s_->send_result;
  }

 private:
  // Not owned: the State must outlive the Service, so tests declare it first.
  State* s_;
};

NotifierFactory FakeFactory(FakeNotifier::State* s) {
  return [s] { return std::make_unique<FakeNotifier>(s); };
}

TEST(NotifySvcTest, AvailabilityIsAskedOnceAndKept) {
  struct Case {
    base::Result<bool> authorized;
    bool want;
  } cases[] = {
      {true, true},
      {false, false},
      {base::Fail("no bus"), false},
  };
  for (const auto& c : cases) {
    FakeNotifier::State st;
    st.authorized = c.authorized;
    Service svc(FakeFactory(&st));
    EXPECT_EQ(svc.IsDesktopNotificationAvailable(), c.want);
    // Reverses the fake's answer, so a second query would change the result; the kept answer must
    // still come back, even where the first check failed.
    st.authorized = !c.want;
    EXPECT_EQ(svc.IsDesktopNotificationAvailable(), c.want);
    EXPECT_EQ(st.asked, 1);
  }
}

TEST(NotifySvcTest, SendTrimsTheTitleOnly) {
  FakeNotifier::State st;
  st.authorized = false;  // not consulted before sending
  Service svc(FakeFactory(&st));
  ASSERT_TRUE(svc.SendDesktopNotification("  Done \n", "  body  "));
  ASSERT_TRUE(svc.SendDesktopNotification("Again", ""));
  ASSERT_EQ(st.sent.size(), 2u);
  EXPECT_EQ(st.sent[0].title, "Done");
  EXPECT_EQ(st.sent[0].body, "  body  ");
  EXPECT_NE(st.sent[0].id, st.sent[1].id);
  for (const auto& s : st.sent) {
    // Seven characters of "fenwyr-" plus two hex digits for each of eight random bytes make 23.
    ASSERT_EQ(s.id.size(), 23u);
    EXPECT_EQ(s.id.rfind("fenwyr-", 0), 0u);
    EXPECT_EQ(s.id.find_first_not_of("0123456789abcdef", 7), std::string::npos) << s.id;
  }
}

TEST(NotifySvcTest, SendFailures) {
  FakeNotifier::State st;
  st.send_result = base::Fail("refused");
  Service svc(FakeFactory(&st));
  // Spaces alone trim to an empty title, which is refused before the notifier is reached, so the
  // error is not the fake's "refused".
  auto blank = svc.SendDesktopNotification("   ", "b");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "notifysvc: title is required");
  auto refused = svc.SendDesktopNotification("t", "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "notifysvc: send notification: refused");

  Service none([] { return std::unique_ptr<Notifier>(); });
  auto unavailable = none.SendDesktopNotification("t", "b");
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().message(), "notifysvc: desktop notifications are unavailable");
  // With no notifier made, availability is a plain false, whereas sending reports an error.
  EXPECT_FALSE(none.IsDesktopNotificationAvailable());
}

TEST(NotifySvcTest, IdentifierWhenTheRandomSourceFails) {
  EXPECT_EQ(NewNotificationID([](void*, size_t) { return false; }), "fenwyr-notification");
}

TEST(NotifySvcTest, DesktopWithoutANotificationServerIsNotAvailable) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/fenwyr-test-bus", 1);
  // The bus address is set first because the default factory runs on first use. Either a null
  // notifier or a failed server query ends in false.
  Service svc;
  EXPECT_FALSE(svc.IsDesktopNotificationAvailable());
}

}  // namespace
}  // namespace fenwyr::notifysvc
