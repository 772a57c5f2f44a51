/*
 * Builds the descriptions and JSON schemas of the local tools and joins them with the runtime and
 * MCP tools into the list a session offers. Small helpers turn parameter lists into schema text,
 * BuildLocalTools uses them to fill one table, and LocalToolDescriptors keeps that table for the
 * life of the process. OfferedToolSpecs copies the table into protobuf specs, while
 * OwnToolArgumentFields parses the same schema text back to learn which arguments a tool names. A
 * change to a schema here therefore alters both the offer and that lookup. Limits and defaults are
 * only told to the reader of the schema; no code here enforces them.
 */
#include "internal/services/agentsvc/offered_tools.h"

#include <initializer_list>
#include <map>

#include "internal/base/json.h"
#include "internal/services/agentsvc/agentsvc.h"
#include "internal/services/agentsvc/mcp_bridge.h"
#include "internal/services/agentsvc/runtimetools/specs.h"

namespace fenwyr::agentsvc {
namespace {

using base::Json;

// One schema property: its name, JSON type, meaning, whether it is required, and extra keys
// ("default", "maximum", "enum", "items").
struct Param {
  // The tool lists fill these fields by position, so a new field belongs at the end, with a
  // default value. The pointers are not owned; string literals are passed throughout.
  const char* name;
  const char* type;
  const char* description;
  bool required = false;
  // Starts as an empty object rather than null, so that Schema can walk its keys without a check
  // and a parameter with no extras adds nothing.
  Json extra = Json::object();
};

// Turns a parameter list into the text of a JSON object schema. For the one required "path" of
// `stat` the result holds "type" as "object", a "properties" object with the key "path", and
// "required" as ["path"]. Two parameters of the same name would leave one property, the later one,
// but list a required name twice.
std::string Schema(std::initializer_list<Param> params) {
  Json props = Json::object();
  Json required = Json::array();
  for (const auto& p : params) {
    Json prop = {{"type", p.type}, {"description", p.description}};
    // The extras are written after type and description, so an extra key with either of those
    // names would replace it.
    for (const auto& [k, v] : p.extra.items()) prop[k] = v;
    // prop is moved from here and must not be read afterwards; the name and the required flag come
    // from p, which is untouched.
    props[p.name] = std::move(prop);
    if (p.required) required.push_back(p.name);
  }
  Json schema = {{"type", "object"}, {"properties", std::move(props)}};
  // The key is left out when no parameter is required, as for `list_dir`, instead of being written
  // as an empty array.
  if (!required.empty()) schema["required"] = std::move(required);
  return base::WriteJSON(schema);
}

// Unlike the output of Schema, this one sets "additionalProperties" to false: JSON Schema allows
// unknown properties unless told otherwise, so an empty property list alone would not say that
// arguments are refused.
std::string NoArguments() {
  return base::WriteJSON(
      Json{{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}});
}

// These three helpers each build an object meant for Param::extra, whose keys Schema merges into
// the property. Default(1) gives {"default": 1}; a parameter that needs two extra keys, such as a
// default with a maximum, spells out its own object.
Json Default(Json v) { return Json{{"default", std::move(v)}}; }
// For parameters of type "array": says that each element is a string, which the type alone leaves
// open.
Json StringItems() { return Json{{"items", Json{{"type", "string"}}}}; }
// Lists the accepted values in the order given: the `browser` actions become {"enum": ["navigate",
// "click", "fill"]}.
Json Enum(std::initializer_list<const char*> values) {
  Json list = Json::array();
  for (const char* v : values) list.push_back(v);
  return Json{{"enum", std::move(list)}};
}

// Shared tail of all the probe descriptions. It begins with a line break because it is appended
// straight after a probe's first line, so a change here reaches all 30 probes at once.
constexpr char kProbeLimits[] =
    "\nReturns coarse buckets and booleans only: never raw names, identifiers, paths, addresses, "
    "exact counts or file contents.\nTakes no arguments. Prefer it for a first look before "
    "reading files or running commands.";

// Appended to a description, hence the leading line break. It is only text for the model; the
// mutating flag is passed separately, and neither one sets the other.
constexpr char kNeedsAuthorization[] = "\nRequires the user's authorization before it runs.";

// The 30 read-only probes, in their order, with the first line of each description.
constexpr std::pair<const char*, const char*> kProbes[] = {
    {"computer_status_snapshot",
     "Collect a read-only low-privacy aggregate computer status overview for first-pass "
     "diagnostics."},
    {"host_snapshot",
     "Collect a read-only local host summary for first-pass computer health diagnostics."},
    {"os_snapshot",
     "Collect a read-only low-privacy operating-system summary for first-pass computer health "
     "diagnostics."},
    {"process_snapshot",
     "Collect a read-only process snapshot for first-pass computer health diagnostics."},
    {"memory_snapshot",
     "Collect a read-only memory snapshot for first-pass computer health diagnostics."},
    {"cpu_snapshot",
     "Collect a read-only low-privacy CPU pressure snapshot for first-pass computer health "
     "diagnostics."},
    {"disk_io_snapshot",
     "Collect a read-only low-privacy aggregate disk I/O pressure snapshot for first-pass computer "
     "health diagnostics."},
    {"gpu_snapshot",
     "Collect a read-only low-privacy aggregate GPU pressure snapshot for first-pass computer "
     "health diagnostics."},
    {"display_snapshot",
     "Collect a read-only low-privacy display environment snapshot for first-pass desktop "
     "diagnostics."},
    {"audio_snapshot",
     "Collect a read-only low-privacy audio endpoint presence snapshot for first-pass computer "
     "diagnostics."},
    {"input_snapshot",
     "Collect a read-only low-privacy input capability snapshot for first-pass computer "
     "diagnostics."},
    {"time_sync_snapshot",
     "Collect a read-only low-privacy time and clock-health snapshot for first-pass computer "
     "health diagnostics."},
    {"pending_reboot_snapshot",
     "Collect a read-only low-privacy pending reboot status snapshot for first-pass computer "
     "health diagnostics."},
    {"filesystem_snapshot",
     "Collect a read-only low-privacy filesystem behavior snapshot for first-pass computer health "
     "diagnostics."},
    {"session_snapshot",
     "Collect a read-only low-privacy interaction/session context snapshot for first-pass "
     "computer health diagnostics."},
    {"permission_snapshot",
     "Collect a read-only low-privacy snapshot of the current process permission boundary for "
     "first-pass computer diagnostics."},
    {"container_virtualization_snapshot",
     "Collect a read-only low-privacy snapshot indicating whether the current runtime appears "
     "virtualized, containerized, or WSL-like."},
    {"power_snapshot",
     "Collect a read-only low-privacy power and battery snapshot for first-pass computer health "
     "diagnostics."},
    {"thermal_snapshot",
     "Collect a read-only low-privacy thermal snapshot for first-pass computer health "
     "diagnostics."},
    {"storage_snapshot",
     "Collect a read-only disk capacity snapshot for first-pass computer health diagnostics."},
    {"network_snapshot",
     "Collect a read-only network interface snapshot for first-pass computer health "
     "diagnostics."},
    {"connectivity_snapshot",
     "Collect a read-only low-privacy passive connectivity-readiness snapshot for first-pass "
     "computer health diagnostics."},
    {"proxy_snapshot",
     "Collect a read-only low-privacy proxy configuration presence snapshot for first-pass "
     "network diagnostics."},
    {"resource_limits_snapshot",
     "Collect a read-only low-privacy resource-limit snapshot for first-pass computer health "
     "diagnostics."},
    {"security_posture_snapshot",
     "Collect a read-only low-privacy security posture snapshot for first-pass computer health "
     "diagnostics."},
    {"service_manager_snapshot",
     "Collect a read-only low-privacy service manager availability snapshot for first-pass "
     "computer diagnostics."},
    {"bluetooth_snapshot",
     "Collect a read-only low-privacy Bluetooth capability snapshot for first-pass computer "
     "diagnostics."},
    {"device_health_snapshot",
     "Collect a read-only low-privacy device health snapshot for first-pass computer "
     "diagnostics."},
    {"camera_snapshot",
     "Collect a read-only low-privacy camera presence snapshot for first-pass computer "
     "diagnostics."},
    {"update_posture_snapshot",
     "Collect a read-only low-privacy system update posture snapshot for first-pass computer "
     "diagnostics."},
};

// Fills the table in the order the tools are offered: five reading tools, the 30 probes, then
// eleven more in which mutating and non-mutating tools are mixed. Position therefore says nothing
// about the mutating flag.
std::vector<LocalToolDescriptor> BuildLocalTools() {
  std::vector<LocalToolDescriptor> tools;
  // 5 + 30 + 11 tools. The number only avoids reallocation, so a wrong count would cost time but
  // not correctness.
  tools.reserve(46);
  // The braces fill LocalToolDescriptor by position, and description and schema are both strings,
  // so swapping them would still compile. The last, empty string is the parameters schema.
  auto add = [&](const char* name, bool mutating, std::string description, std::string schema) {
    tools.push_back({name, mutating, std::move(description), std::move(schema), ""});
  };

  // The default of 65536 bytes, 64 KiB, appears only in the schema, while the effect of the cut is
  // told in the description; a change of the limit has to agree with the code that runs the tool.
  add("read_file", false,
      "Read the contents of a file within the project directory.\nReturns the text of the file; "
      "content beyond max_bytes is cut off and marked as truncated.\nNever reads outside the "
      "project root. Prefer `read` when you need line numbers or a line range.",
      Schema({{"path", "string", "File path relative to the project root.", true},
              {"max_bytes", "integer", "Bytes to read before the content is truncated.", false,
               Default(65536)}}));
  // Both parameters are optional, so a call with no arguments fits the schema. The depth limit of
  // 5 stands in the description and in "maximum", and the two must be changed together.
  add("list_dir", false,
      "List files and directories under a given path.\nReturns names with their kind, walking "
      "at most `depth` levels (5 at most).\nNever lists outside the project root.",
      Schema({{"path", "string",
               "Directory relative to the project root; the project root when absent."},
              {"depth", "integer", "How many levels to descend.", false,
               Json{{"default", 1}, {"maximum", 5}}}}));
  add("search", false,
      "Search for a text pattern within project files.\nThe query is a text or regular "
      "expression, matched case-insensitively by default; returns matching lines with their "
      "files.\nPrefer `grep` for finer control over the output.",
      Schema({{"query", "string", "Text or regular expression to look for.", true},
              {"glob", "string", "File-name filter; all text files when absent."}}));
  add("stat", false,
      "Show the metadata of a file or directory: its size in bytes, its last modification time "
      "and whether it is a file or a directory.\nNever returns the content.",
      Schema({{"path", "string", "Path relative to the project root.", true}}));
  // The 2000-line cap is likewise given twice, in the text and as "maximum"; a call without
  // tail_lines is told to expect 500.
  add("read_logs", false,
      "Read the last N lines of a log file.\nReturns at most 2000 lines from the end of the "
      "file.\nPrefer it over `read_file` for large, growing logs.",
      Schema({{"path", "string", "Log file path relative to the project root.", true},
              {"tail_lines", "integer", "Lines to return from the end of the file.", false,
               Json{{"default", 500}, {"maximum", 2000}}}}));
  // Each probe differs only in its name and first line; the mutating flag, the limits text and the
  // schema are the same for all. A probe added to kProbes is offered without further change here.
  for (const auto& [name, first] : kProbes) {
    // The first operand must be a std::string, since two C strings cannot be joined with +. The
    // descriptions that end in kNeedsAuthorization are wrapped for the same reason.
    add(name, false, std::string(first) + kProbeLimits, NoArguments());
  }
  add("apply_patch", true,
      std::string("Apply a unified diff patch to a file.\nA backup of the file is made first; "
                  "the patch needs \"---\" and \"+++\" headers.") +
          kNeedsAuthorization,
      Schema({{"path", "string", "File path relative to the project root.", true},
              {"patch", "string", "Unified diff with \"---\" and \"+++\" headers.", true}}));
  add("write_file", true,
      std::string("Create a new file or overwrite an existing file with new content.\nThe "
                  "content replaces the whole file.") +
          kNeedsAuthorization,
      Schema({{"path", "string", "File path relative to the project root.", true},
              {"content", "string", "The complete new content of the file.", true}}));
  add("delete_file", true,
      std::string("Delete a file from the project (moved to a backup location, not permanently "
                  "erased).\nThe file is moved to a \".bak\" name.") +
          kNeedsAuthorization,
      Schema({{"path", "string", "File path relative to the project root.", true}}));
  // The command name and its arguments are separate parameters, with args as an array of strings,
  // so the schema does not ask for a single shell line.
  add("run_command", true,
      std::string("Execute a development command within the project directory.\nRuns at most "
                  "60 seconds, under the client's command white and black lists and the danger "
                  "check; an empty white list allows common development commands.") +
          kNeedsAuthorization,
      Schema(
          {{"name", "string", "Command name, subject to the command white and black lists.", true},
           {"args", "array", "Arguments of the command.", false, StringItems()}}));
  // One tool covers six actions, and only `action` is required, because the other parameters
  // depend on it. The schema cannot tell which action needs which parameter, so the parameter
  // descriptions name the actions in parentheses; keep those notes in step with the enum.
  add("terminal", true,
      std::string("Managed terminal tool for long-running development commands.\nRuns managed "
                  "commands only, never free shell input; `input` accepts only Ctrl-C or "
                  "Ctrl-D. `wait_for` waits up to timeout_ms (default 30000).") +
          kNeedsAuthorization,
      Schema({{"action", "string", "What to do.", true,
               Enum({"create", "read", "write", "list", "rename", "close"})},
              {"terminal_id", "string", "Terminal to act on (read, write, rename, close)."},
              {"command", "string", "Command to start (create)."},
              {"args", "array", "Arguments of the command (create).", false, StringItems()},
              {"cwd", "string", "Working directory relative to the project root."},
              {"input", "string", "Input to send (write): only Ctrl-C or Ctrl-D."},
              {"name", "string", "Display name of the terminal."},
              {"last_n_lines", "integer", "Lines of output to return (read)."},
              {"wait_for", "string", "Wait until the output contains this text (read)."},
              {"timeout_ms", "integer", "How long wait_for waits, in milliseconds."}}));
  // Follows the pattern of `terminal`: `action` picks the operation and the notes in parentheses
  // tell which parameters go with it. A `click` call without a selector still fits the schema.
  add("browser", true,
      std::string("Managed browser window tool for opening and driving a web page.\nNavigate "
                  "accepts only http and https addresses; click and fill are fire-and-forget "
                  "and the page content is never read back.") +
          kNeedsAuthorization,
      Schema({{"action", "string", "What to do.", true, Enum({"navigate", "click", "fill"})},
              {"url", "string", "http or https address (navigate)."},
              {"selector", "string", "CSS selector (click, fill)."},
              {"value", "string", "Text to enter (fill)."}}));
  // That `selector` is needed for read_element is said only in its description; marking it
  // required would also demand it for read_focused_window.
  add("screen_read", true,
      "Reads on-screen text from the foreground window via Windows UI Automation (the "
      "accessibility tree).\nWindows only: elsewhere it answers \"unsupported_platform\". Reads "
      "the foreground window only, never returns password fields, and caps nodes and size with "
      "a \"truncated\" flag.\nCall it only when the user points at something on screen.",
      Schema({{"action", "string", "What to read.", true,
               Enum({"read_focused_window", "read_element"})},
              {"selector", "string",
               "Case-insensitive substring of an element's name or value; required for "
               "read_element."},
              {"max_nodes", "integer", "Node cap, clamped to the built-in limit."}}));
  add("read", false,
      "Read a file with line-level control, returning content prefixed with line numbers (cat -n "
      "style).\nSensitive files are redacted.",
      Schema({{"path", "string", "File path relative to the project root.", true},
              {"offset", "integer", "First line to return, counted from 1.", false, Default(1)},
              {"limit", "integer", "Number of lines to return.", false, Default(2000)}}));
  add("glob", false,
      "Find files by a name pattern, with recursive \"**\" matching.\nReturns project-relative "
      "paths, newest first; skips \".git\", \"node_modules\" and \".task\".",
      Schema({{"pattern", "string", "Glob pattern such as \"**/*.log\".", true},
              {"path", "string",
               "Directory relative to the project root; the project root when absent."}}));
  // The property names "-i" to "-C" include the dash, and OwnToolArgumentFields returns them in
  // that form. The default of output_mode is given in the description, not as a "default" key, so
  // a change to it must be made in that text.
  add("grep", false,
      "Search file contents with ripgrep-style power.\nUses an external \"rg\" when present, else "
      "a built-in regular-expression walker. output_mode defaults to files_with_matches.",
      Schema({{"pattern", "string", "Regular expression to look for.", true},
              {"path", "string", "File or directory relative to the project root."},
              {"glob", "string", "File-name filter."},
              {"type", "string", "File type filter."},
              {"output_mode", "string", "What to return.", false,
               Enum({"content", "files_with_matches", "count"})},
              {"-i", "boolean", "Match without case."},
              {"-n", "boolean", "Show line numbers."},
              {"-A", "integer", "Lines of context after a match."},
              {"-B", "integer", "Lines of context before a match."},
              {"-C", "integer", "Lines of context around a match; overrides -A and -B."},
              {"multiline", "boolean", "Let patterns span lines."},
              {"head_limit", "integer", "Return at most this many entries."}}));
  // replace_all is optional, and the description carries the rule for its absence: with two
  // matches of old_string and no replace_all, the edit is to fail rather than pick one.
  add("edit", true,
      std::string("Perform an exact string replacement in a file.\nA backup is made first; "
                  "without replace_all more than one match fails.") +
          kNeedsAuthorization,
      Schema({{"path", "string", "File path relative to the project root.", true},
              {"old_string", "string", "Exact text to replace.", true},
              {"new_string", "string", "Replacement text; must differ from old_string.", true},
              {"replace_all", "boolean", "Replace every match instead of exactly one."}}));
  return tools;
}

// Shared by the local and MCP tools, whose source types differ. Four of the five arguments are
// strings, so a mistaken order would compile and put text in the wrong field.
v1::ToolSpec ToSpec(const std::string& name, bool mutating, const std::string& description,
                    const std::string& schema, const std::string& parameters) {
  v1::ToolSpec spec;
  spec.set_name(name);
  spec.set_mutating(mutating);
  spec.set_description(description);
  spec.set_raw_json_schema(schema);
  spec.set_parameters_schema(parameters);
  return spec;
}

}  // namespace

// The table is built on the first call, and C++ makes that initialization run once even when
// threads race for it. The returned reference stays valid until static objects are destroyed at
// exit, and callers share the one table.
const std::vector<LocalToolDescriptor>& LocalToolDescriptors() {
  static const std::vector<LocalToolDescriptor> tools = BuildLocalTools();
  return tools;
}

// The qualified name is essential: inside this function a plain RuntimeToolSpecs() would find the
// function itself and recurse without end. The result is a vector of the caller's own, which
// OfferedToolSpecs relies on when it moves from the elements.
std::vector<v1::ToolSpec> RuntimeToolSpecs() { return runtimetools::RuntimeToolSpecs(); }

// Looks the tool up in a map that is built once from the schema texts. An empty result has two
// meanings: the name is not in the map, or the tool takes no arguments, as with the probes.
std::vector<std::string> OwnToolArgumentFields(const std::string& tool) {
  // The map is allocated once and never deleted, so no destructor runs at exit and late callers
  // can still read it.
  static const auto* const kFields = [] {
    auto* fields = new std::map<std::string, std::vector<std::string>>();
    auto add = [&](const std::string& name, const std::string& schema) {
      auto doc = base::ParseJSON(schema);
      // A schema that does not parse, or that has no "properties" object, is skipped before the
      // map is touched, so its tool gets no entry and is answered like an unknown name.
      if (!doc || !doc->is_object()) return;
      auto props = doc->find("properties");
      if (props == doc->end() || !props->is_object()) return;
      // Creates the entry even when there are no properties. Were two tools to share a name, the
      // fields of the second would be appended to those of the first.
      auto& list = (*fields)[name];
      for (const auto& [key, value] : props->items()) list.push_back(key);
    };
    for (const auto& t : LocalToolDescriptors()) add(t.name, t.json_schema);
    for (const auto& s : RuntimeToolSpecs()) add(s.name(), s.raw_json_schema());
    return fields;
  }();
  auto it = kFields->find(tool);
  return it == kFields->end() ? std::vector<std::string>() : it->second;
}

std::vector<v1::ToolSpec> OfferedToolSpecs(MCPBridge* mcp) {
  std::vector<v1::ToolSpec> specs;
  // Room for the local tools; the vector grows as needed for the runtime and MCP tools that
  // follow.
  specs.reserve(46);
  for (const auto& t : LocalToolDescriptors()) {
    // Copies the strings, because the descriptors belong to the shared table and have to stay
    // intact for later sessions.
    specs.push_back(ToSpec(t.name, t.mutating, t.description, t.json_schema, t.parameters_schema));
  }
  // Moving is fine here, since the loop walks a temporary vector that lives until the loop ends
  // and is used by no one else.
  for (auto& s : RuntimeToolSpecs()) specs.push_back(std::move(s));
  // Without a bridge the offer ends with the runtime tools. The MCP list is asked for on each call
  // and not cached here, so every offer takes what the bridge reports at that moment.
  if (mcp != nullptr) {
    for (const auto& t : mcp->AgentToolSpecs()) {
      specs.push_back(ToSpec(t.name, t.mutating, t.description, t.raw_json_schema, ""));
    }
  }
  return specs;
}

}  // namespace fenwyr::agentsvc
