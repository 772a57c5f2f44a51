#pragma once

// The agent's "screen_read" tool: the text the active window shows, read from the desktop's
// accessibility tree (role, name, value per element), never pixels. It reads one window, leaves
// out elements not on screen and the values of password fields, masks the secrets in the texts it
// keeps, and bounds what it returns by element count and size. The platform's accessibility layer
// sits behind `Provider`.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tools/tool_result.h"

namespace fenwyr::screen {

// The roles an element is reported with.
enum class Role {
  kButton,
  kCalendar,
  kCheckBox,
  kComboBox,
  kEdit,
  kHyperlink,
  kImage,
  kListItem,
  kList,
  kMenu,
  kMenuBar,
  kMenuItem,
  kProgressBar,
  kRadioButton,
  kScrollBar,
  kSlider,
  kSpinner,
  kStatusBar,
  kTab,
  kTabItem,
  kText,
  kToolBar,
  kToolTip,
  kTree,
  kTreeItem,
  kCustom,
  kGroup,
  kThumb,
  kDataGrid,
  kDataItem,
  kDocument,
  kSplitButton,
  kWindow,
  kPane,
  kHeader,
  kHeaderItem,
  kTable,
  kTitleBar,
  kSeparator,
  kUnknown,
};

// "Button", "Edit", ...; "Unknown" for kUnknown.
std::string_view RoleName(Role role);

// One element as the platform reports it.
struct Element {
  Role role = Role::kUnknown;
  std::string name;
  std::string value;  // providers leave it empty for a password field
  bool showing = true;
  bool password = false;
};

// What the platform read of the active window. `supported` false: no accessibility layer to ask
// (`error` says why). A non-empty `error` with `supported` true: the read failed.
struct WindowRead {
  bool supported = true;
  std::string error;
  std::string title;
  std::string process_name;
  // The window and its descendants in document order, at most the limit asked for.
  std::vector<Element> elements;
  // More elements followed the last one examined.
  bool more = false;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // The active window of the desktop with at most `limit` elements examined.
  virtual WindowRead ReadActiveWindow(size_t limit) = 0;
};

inline constexpr size_t kMaxElements = 400;
inline constexpr size_t kMaxTextBytes = 512;
inline constexpr size_t kMaxOutputBytes = 32768;

// Whitespace runs collapsed and trimmed; past 512 bytes cut there and "…" appended.
std::string TruncateScreenText(std::string_view text);

// The tool over a given provider.
tools::ToolResult ScreenReadWith(Provider& provider, std::string_view args);

// The tool's entry, over the platform's provider; the project root is not used.
tools::ToolResult ScreenRead(std::string_view args, const std::string& root);

// The platform's provider (AT-SPI on Linux). Process-wide; its work runs on one thread of its own.
Provider& PlatformProvider();

}  // namespace fenwyr::screen
