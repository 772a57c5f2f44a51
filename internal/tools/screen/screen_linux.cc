// The accessibility tree of the Linux desktop through AT-SPI2. libatspi keeps process-wide state
// and is not safe to drive from several threads, so every read runs on one thread of its own;
// callers wait for it with a bound.

#include <atspi/atspi.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "internal/base/env.h"
#include "internal/base/mutex.h"
#include "internal/tools/screen/screen.h"

namespace fenwyr::screen {
namespace {

// How long one read may walk the tree, and how long a caller waits for it (a hung application
// answers each D-Bus call only after the library's own time-out).
constexpr auto kWalkBudget = std::chrono::seconds(10);
constexpr auto kCallWait = std::chrono::seconds(25);
constexpr size_t kMaxWaiting = 4;
constexpr int kTextChars = 2048;

template <typename T>
struct Unref {
  void operator()(T* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref<T>>;

std::string Take(gchar* s) {
  if (s == nullptr) return {};
  std::string out(s);
  g_free(s);
  return out;
}

void Clear(GError** err) {
  if (*err != nullptr) g_clear_error(err);
}

Role MapRole(AtspiRole r) {
  switch (r) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
      return Role::kButton;
    case ATSPI_ROLE_CALENDAR:
    case ATSPI_ROLE_DATE_EDITOR:
      return Role::kCalendar;
    case ATSPI_ROLE_CHECK_BOX:
      return Role::kCheckBox;
    case ATSPI_ROLE_COMBO_BOX:
      return Role::kComboBox;
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_EDITBAR:
      return Role::kEdit;
    case ATSPI_ROLE_LINK:
      return Role::kHyperlink;
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON:
      return Role::kImage;
    case ATSPI_ROLE_LIST_ITEM:
      return Role::kListItem;
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
      return Role::kList;
    case ATSPI_ROLE_MENU:
      return Role::kMenu;
    case ATSPI_ROLE_MENU_BAR:
      return Role::kMenuBar;
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM:
      return Role::kMenuItem;
    case ATSPI_ROLE_PROGRESS_BAR:
    case ATSPI_ROLE_LEVEL_BAR:
      return Role::kProgressBar;
    case ATSPI_ROLE_RADIO_BUTTON:
      return Role::kRadioButton;
    case ATSPI_ROLE_SCROLL_BAR:
      return Role::kScrollBar;
    case ATSPI_ROLE_SLIDER:
      return Role::kSlider;
    case ATSPI_ROLE_SPIN_BUTTON:
      return Role::kSpinner;
    case ATSPI_ROLE_STATUS_BAR:
      return Role::kStatusBar;
    case ATSPI_ROLE_PAGE_TAB_LIST:
      return Role::kTab;
    case ATSPI_ROLE_PAGE_TAB:
      return Role::kTabItem;
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
    case ATSPI_ROLE_HEADING:
    case ATSPI_ROLE_PARAGRAPH:
      return Role::kText;
    case ATSPI_ROLE_TOOL_BAR:
      return Role::kToolBar;
    case ATSPI_ROLE_TOOL_TIP:
      return Role::kToolTip;
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_TREE_TABLE:
      return Role::kTree;
    case ATSPI_ROLE_TREE_ITEM:
      return Role::kTreeItem;
    case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_BLOCK_QUOTE:
      return Role::kGroup;
    case ATSPI_ROLE_TABLE_CELL:
    case ATSPI_ROLE_TABLE_ROW:
      return Role::kDataItem;
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_DOCUMENT_EMAIL:
    case ATSPI_ROLE_DOCUMENT_PRESENTATION:
    case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
    case ATSPI_ROLE_ARTICLE:
      return Role::kDocument;
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER:
    case ATSPI_ROLE_COLOR_CHOOSER:
    case ATSPI_ROLE_FONT_CHOOSER:
      return Role::kWindow;
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SCROLL_PANE:
    case ATSPI_ROLE_SPLIT_PANE:
    case ATSPI_ROLE_VIEWPORT:
    case ATSPI_ROLE_LAYERED_PANE:
    case ATSPI_ROLE_ROOT_PANE:
    case ATSPI_ROLE_GLASS_PANE:
    case ATSPI_ROLE_OPTION_PANE:
    case ATSPI_ROLE_INTERNAL_FRAME:
    case ATSPI_ROLE_DESKTOP_FRAME:
      return Role::kPane;
    case ATSPI_ROLE_HEADER:
      return Role::kHeader;
    case ATSPI_ROLE_COLUMN_HEADER:
    case ATSPI_ROLE_ROW_HEADER:
    case ATSPI_ROLE_TABLE_COLUMN_HEADER:
    case ATSPI_ROLE_TABLE_ROW_HEADER:
      return Role::kHeaderItem;
    case ATSPI_ROLE_TABLE:
      return Role::kTable;
    case ATSPI_ROLE_SEPARATOR:
      return Role::kSeparator;
    default:
      return Role::kUnknown;
  }
}

bool IsEditable(AtspiRole role, AtspiStateSet* states) {
  return role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_EDITBAR ||
         role == ATSPI_ROLE_SPIN_BUTTON || role == ATSPI_ROLE_COMBO_BOX ||
         (states != nullptr && atspi_state_set_contains(states, ATSPI_STATE_EDITABLE));
}

// An editable field's text, else a range control's number; a password field's text is never
// asked for.
std::string ValueOf(AtspiAccessible* acc, AtspiRole role, AtspiStateSet* states) {
  GError* err = nullptr;
  if (IsEditable(role, states)) {
    if (Ref<AtspiText> text{atspi_accessible_get_text_iface(acc)}) {
      const gint count = atspi_text_get_character_count(text.get(), &err);
      Clear(&err);
      if (count > 0) {
        std::string s = Take(atspi_text_get_text(text.get(), 0, std::min(count, kTextChars), &err));
        Clear(&err);
        if (!s.empty()) return s;
      }
    }
  }
  if (Ref<AtspiValue> value{atspi_accessible_get_value_iface(acc)}) {
    const gdouble v = atspi_value_get_current_value(value.get(), &err);
    if (err != nullptr) {
      Clear(&err);
      return {};
    }
    if (!std::isfinite(v)) return {};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
  }
  return {};
}

Element ElementOf(AtspiAccessible* acc) {
  Element e;
  GError* err = nullptr;
  const AtspiRole role = atspi_accessible_get_role(acc, &err);
  Clear(&err);
  e.role = MapRole(role);
  Ref<AtspiStateSet> states{atspi_accessible_get_state_set(acc)};
  e.showing = states && atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING);
  e.password = role == ATSPI_ROLE_PASSWORD_TEXT;
  if (!e.showing) return e;
  e.name = Take(atspi_accessible_get_name(acc, &err));
  Clear(&err);
  if (!e.password) e.value = ValueOf(acc, role, states.get());
  return e;
}

std::string ProcessName(gint pid) {
  if (pid <= 0) return {};
  const std::string dir = "/proc/" + std::to_string(pid);
  char buf[PATH_MAX];
  const ssize_t n = readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string path(buf, static_cast<size_t>(n));
    if (path.ends_with(" (deleted)")) path.resize(path.size() - 10);
    return path.substr(path.find_last_of('/') + 1);
  }
  // Another user's process: its short name is still readable.
  std::ifstream comm(dir + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The window of the desktop whose state is active.
Ref<AtspiAccessible> ActiveFrame(AtspiAccessible* desktop) {
  GError* err = nullptr;
  const gint apps = atspi_accessible_get_child_count(desktop, &err);
  Clear(&err);
  for (gint i = 0; i < apps; ++i) {
    Ref<AtspiAccessible> app{atspi_accessible_get_child_at_index(desktop, i, &err)};
    Clear(&err);
    if (!app) continue;
    const gint windows = atspi_accessible_get_child_count(app.get(), &err);
    Clear(&err);
    for (gint j = 0; j < windows; ++j) {
      Ref<AtspiAccessible> win{atspi_accessible_get_child_at_index(app.get(), j, &err)};
      Clear(&err);
      if (!win) continue;
      Ref<AtspiStateSet> states{atspi_accessible_get_state_set(win.get())};
      if (states && atspi_state_set_contains(states.get(), ATSPI_STATE_ACTIVE)) return win;
    }
  }
  return nullptr;
}

WindowRead ReadNow(size_t limit) {
  WindowRead out;
  // Without a session bus libdbus would try to launch one; there is no accessibility bus then.
  if (!base::GetEnvTrimmed("AT_SPI_BUS_ADDRESS") &&
      !base::GetEnvTrimmed("DBUS_SESSION_BUS_ADDRESS")) {
    out.supported = false;
    out.error = "atspi_unavailable: no accessibility bus";
    return out;
  }
  static const int init = [] {
    atspi_set_timeout(2000, 5000);
    return atspi_init();
  }();
  if (init > 1) {
    out.supported = false;
    out.error = "atspi_unavailable: cannot connect to the accessibility bus";
    return out;
  }
  Ref<AtspiAccessible> desktop{atspi_get_desktop(0)};
  GError* err = nullptr;
  if (desktop) {
    atspi_accessible_get_child_count(desktop.get(), &err);
  }
  if (!desktop || err != nullptr) {
    out.supported = false;
    out.error = "atspi_unavailable: " +
                std::string(err != nullptr ? err->message : "no desktop in the accessibility tree");
    Clear(&err);
    return out;
  }
  Ref<AtspiAccessible> frame = ActiveFrame(desktop.get());
  if (!frame) {
    out.error = "no_foreground_window";
    return out;
  }
  atspi_accessible_clear_cache(frame.get());
  out.title = Take(atspi_accessible_get_name(frame.get(), &err));
  Clear(&err);
  const gint pid = static_cast<gint>(atspi_accessible_get_process_id(frame.get(), &err));
  Clear(&err);
  out.process_name = ProcessName(err == nullptr ? pid : 0);

  // Depth first, the window itself first, as the elements appear in the tree.
  const auto deadline = std::chrono::steady_clock::now() + kWalkBudget;
  std::vector<Ref<AtspiAccessible>> stack;
  stack.push_back(std::move(frame));
  while (!stack.empty()) {
    if (out.elements.size() >= limit || std::chrono::steady_clock::now() > deadline) {
      out.more = true;
      break;
    }
    Ref<AtspiAccessible> acc = std::move(stack.back());
    stack.pop_back();
    out.elements.push_back(ElementOf(acc.get()));
    const gint children = atspi_accessible_get_child_count(acc.get(), &err);
    Clear(&err);
    // Children beyond what the walk can still examine are never fetched.
    const gint room = static_cast<gint>(
        std::min<size_t>(limit - out.elements.size(), static_cast<size_t>(INT_MAX)));
    const gint take = std::min(children, room);
    if (take < children) out.more = true;
    for (gint i = take - 1; i >= 0; --i) {
      Ref<AtspiAccessible> child{atspi_accessible_get_child_at_index(acc.get(), i, &err)};
      Clear(&err);
      if (child) stack.push_back(std::move(child));
    }
  }
  return out;
}

class AtspiProvider : public Provider {
 public:
  ~AtspiProvider() override = default;  // process-wide: never destroyed

  WindowRead ReadActiveWindow(size_t limit) override {
    auto job =
        std::make_shared<std::packaged_task<WindowRead()>>([limit] { return ReadNow(limit); });
    std::future<WindowRead> result = job->get_future();
    {
      base::MutexLock lock(mu_);
      if (jobs_.size() >= kMaxWaiting) return Failed("screen_read: too many reads waiting");
      if (!worker_started_) {
        std::thread([this] { Work(); }).detach();
        worker_started_ = true;
      }
      jobs_.push_back([job] { (*job)(); });
      cv_.NotifyOne();
    }
    if (result.wait_for(kCallWait) != std::future_status::ready) {
      return Failed("screen_read: the accessibility tree did not answer in time");
    }
    return result.get();
  }

 private:
  static WindowRead Failed(std::string error) {
    WindowRead r;
    r.error = std::move(error);
    return r;
  }

  void Work() {
    for (;;) {
      std::function<void()> job;
      {
        base::MutexLock lock(mu_);
        while (jobs_.empty()) cv_.Wait(mu_);
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  bool worker_started_ GUARDED_BY(mu_) = false;
};

}  // namespace

Provider& PlatformProvider() {
  static AtspiProvider* provider = new AtspiProvider();
  return *provider;
}

}  // namespace fenwyr::screen
