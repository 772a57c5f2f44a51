#pragma once

// The project folders registered on this computer, their three lists of workspace rules, and the
// tool executions recorded for a project with the timeline made from them. The rules are stored
// and handed back to the interface; nothing in the client acts on them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/storage/db.h"
#include "internal/storage/models.h"

namespace fenwyr::projectsvc {

struct Project {
  std::string id;
  std::string name;
  std::string path;
  std::string status;
  std::string default_model_family;
  std::string ignore_patterns;
  int64_t snapshot_retention = 0;
  int64_t risk_count = 0;
  int64_t session_count = 0;
  int64_t last_diagnosed_at = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};
void to_json(base::Json& j, const Project& p);

struct AuthRule {
  std::string id, project_id, tool_name, mode;
};
void to_json(base::Json& j, const AuthRule& r);

struct CommandRule {
  std::string id, project_id, command, arg_pattern;
  bool enabled = false;
};
void to_json(base::Json& j, const CommandRule& r);

struct SensitivePolicy {
  std::string id, project_id, pattern, action;
};
void to_json(base::Json& j, const SensitivePolicy& p);

struct WorkspaceConfig {
  Project project;
  std::vector<AuthRule> auth_rules;
  std::vector<CommandRule> command_rules;
  std::vector<SensitivePolicy> sensitive_rules;
};
void to_json(base::Json& j, const WorkspaceConfig& c);

// One row of the tool timeline, as stored.
using ToolExecutionInfo = storage::ToolExecution;

struct TimelineEvent {
  std::string id, type, title, description, status;
  int64_t timestamp = 0;
};
void to_json(base::Json& j, const TimelineEvent& e);

// Executions listed when the caller's limit is outside 1..kMaxToolExecutions.
inline constexpr int64_t kDefaultToolExecutions = 50;
inline constexpr int64_t kMaxToolExecutions = 200;

// A summary longer than this many bytes is cut to fit, "..." included.
inline constexpr size_t kSummaryBytes = 160;
// `summary` whole when it fits in kSummaryBytes bytes, else its first bytes and "...".
std::string Truncate(std::string_view summary);

// Projects, their workspace rules and their tool timeline, bound to the interface.
class Service {
 public:
  // `holder` outlives the service.
  explicit Service(storage::Holder& holder) : holder_(holder) {}

  // Bound to the interface.
  base::Result<Project> AddProject(const base::Context& ctx, const std::string& name,
                                   const std::string& path);
  base::Result<std::vector<Project>> ListProjects(const base::Context& ctx);
  base::Result<Project> GetProject(const base::Context& ctx, const std::string& id);
  base::Status UpdateProject(const base::Context& ctx, const std::string& id,
                             const std::string& name, const std::string& status,
                             const std::string& default_model_family,
                             const std::string& ignore_patterns, int64_t snapshot_retention);
  base::Status RemoveProject(const base::Context& ctx, const std::string& id);
  base::Result<WorkspaceConfig> GetWorkspaceConfig(const base::Context& ctx, const std::string& id);

  base::Result<AuthRule> AddAuthRule(const base::Context& ctx, const std::string& project_id,
                                     const std::string& tool_name, const std::string& mode);
  base::Status RemoveAuthRule(const base::Context& ctx, const std::string& project_id,
                              const std::string& rule_id);
  base::Result<std::vector<AuthRule>> ListAuthRules(const base::Context& ctx,
                                                    const std::string& project_id);

  base::Result<CommandRule> AddCommandRule(const base::Context& ctx, const std::string& project_id,
                                           const std::string& command,
                                           const std::string& arg_pattern);
  base::Status RemoveCommandRule(const base::Context& ctx, const std::string& project_id,
                                 const std::string& rule_id);
  base::Status UpdateCommandRule(const base::Context& ctx, const std::string& project_id,
                                 const std::string& rule_id, bool enabled);
  base::Result<std::vector<CommandRule>> ListCommandRules(const base::Context& ctx,
                                                          const std::string& project_id);

  base::Result<SensitivePolicy> AddSensitivePolicy(const base::Context& ctx,
                                                   const std::string& project_id,
                                                   const std::string& pattern,
                                                   const std::string& action);
  base::Status RemoveSensitivePolicy(const base::Context& ctx, const std::string& project_id,
                                     const std::string& policy_id);
  base::Result<std::vector<SensitivePolicy>> ListSensitivePolicies(const base::Context& ctx,
                                                                   const std::string& project_id);

  base::Result<std::vector<ToolExecutionInfo>> ListToolExecutions(const base::Context& ctx,
                                                                  const std::string& project_id,
                                                                  int64_t limit);
  base::Result<std::vector<TimelineEvent>> ListTimelineEvents(const base::Context& ctx,
                                                              const std::string& project_id,
                                                              int64_t limit);

 private:
  // The refusal text when `path` is a folder of the client's own (`state_dirs` from
  // ClientStateDirs), else empty.
  std::string ClientOwnedRefusal(const std::vector<std::string>& state_dirs,
                                 const std::string& path) const;

  storage::Holder& holder_;
};

}  // namespace fenwyr::projectsvc

// The JSON form of a stored tool execution sits with the row's type, where the JSON library looks.
namespace fenwyr::storage {
void to_json(base::Json& j, const ToolExecution& t);
}  // namespace fenwyr::storage
