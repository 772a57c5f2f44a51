#pragma once

// The tool path's own owner: the entry every call of the service passes on its way to the tool
// chain, and the execution ledger behind it, so that a call runs at most once across broken
// streams, calls sent again and restarts.
//
// It owns the ledger of the current session. mu_ guards that pointer only: it is never held
// while the ledger is asked, the chain runs or the host is called. The runner reaches the session
// only through Host.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenwyr/v1/diagnosis.pb.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"
#include "internal/services/agentsvc/ledger/ledger.h"
#include "internal/tools/tool_result.h"

namespace fenwyr::storage {
class Holder;
}

namespace fenwyr::agentsvc::toolrun {

// Reports the fate of a result to whoever ran the call: called with the outcome of sending it (no
// error when sent), or with the scope's error when nothing was sent. May be empty.
using ToolFinalizer = std::function<void(const base::Error&)>;

// What a finaliser hears when the result did not reach the service because the stream was gone:
// the call ran, and its result is kept for the reattach to send.
extern const base::Error kErrResultKeptForReattach;

// The chain behind the entry: runs the call once. Never fails: a failure is a failed result.
using Chain = std::function<std::pair<tools::ToolResult, ToolFinalizer>()>;

// What the runner needs of the session whose calls it runs.
class Host {
 public:
  virtual ~Host() = default;
  // The ids a call of the session is kept under; any may be empty before the service named it.
  struct CallOwner {
    std::string client_session_id;
    std::string server_session_id;
    std::string run_id;
  };
  virtual CallOwner Owner() = 0;
  // The session a resumed run continues, by the id the history keeps it under; empty otherwise.
  virtual std::string ResumeSourceID() = 0;
  // An event to the interface.
  virtual void Emit(std::string_view name, const base::Json& fields) = 0;
};

class ToolRunner {
 public:
  explicit ToolRunner(std::shared_ptr<Host> host) : host_(std::move(host)) {}
  ToolRunner(const ToolRunner&) = delete;
  ToolRunner& operator=(const ToolRunner&) = delete;

  // The ledger of the current session; null when the database was not usable.
  std::shared_ptr<ledger::ToolExecutionLedger> Ledger() EXCLUDES(mu_);
  // At a session start: a ledger over the current database (the previous one stays when that
  // fails), and final rows past their retention pruned. `holder` may be null.
  void OpenLedger(const base::Context& ctx, storage::Holder* holder) EXCLUDES(mu_);
  // The ledger key of a call; none before the session and run ids are known, for a blank call id
  // or tool, or for arguments that are not JSON.
  std::optional<ledger::ToolExecutionLedgerKey> LedgerKeyFor(const v1::ToolCall* call);
  // The key of a call whose arguments are not at hand, under the given digest.
  ledger::ToolExecutionLedgerKey LedgerKeyFromHash(const v1::ToolCall& call,
                                                   std::string_view digest);
  // The stored result of a call that already ran; a failed lookup counts as none.
  std::optional<tools::ToolResult> ReplayFromLedger(const base::Context& ctx,
                                                    const v1::ToolCall* call,
                                                    std::string_view digest);
  // The entry around `chain`: a call the ledger completed is answered with its stored result, one
  // it will not begin again is refused, and one it begins runs through `chain`. The caller sends
  // the result and then calls the finaliser with the send's error, or with the context's error
  // when it sent nothing; the ledger records the outcome then.
  std::pair<tools::ToolResult, ToolFinalizer> Execute(const base::Context& ctx,
                                                      const v1::ToolCall& call, const Chain& chain);

 private:
  const std::shared_ptr<Host> host_;
  base::Mutex mu_;
  std::shared_ptr<ledger::ToolExecutionLedger> ledger_ GUARDED_BY(mu_);
};

}  // namespace fenwyr::agentsvc::toolrun
