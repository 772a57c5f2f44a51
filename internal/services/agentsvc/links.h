#pragma once

// The record's side of the narrow interfaces its owners reach it through, and the making of its
// owners and of a live session's worker record: for the package's own files. The links keep no
// state of their own: they read and write the record's fields under its mu_ as the fields'
// annotations say, and release it before they call an owner, the live session or the application
// (a worker being made, not yet shared, aside).

#include <memory>

#include "internal/services/agentsvc/agentsvc.h"

namespace fenwyr::agentsvc {

namespace runtimetools {
class Host;
}  // namespace runtimetools
namespace live {
class Session;
}  // namespace live

struct Service::Links {
  class TransportLink;   // transport::Host, weak (record_entry.cc)
  class QuestionsLink;   // QuestionHost (record_entry.cc)
  class ToolRunnerLink;  // toolrun::Host, weak (tool_entry.cc)
  class RuntimeHost;     // runtimetools::Host (runtime_tools.cc)
  class EventsLink;      // EventHost (events.cc)
  class WorkerLink;      // live::Worker (live_sessions.cc)
  class ManagerLink;     // LiveSessionManager over live::Manager (live_sessions.cc)

  // Makes the record's owners, each with its link; before the record is shared.
  static void InstallOwners(const std::shared_ptr<Service>& svc);
  // The record's events, reaching the record through a plain link: the record owns them.
  static std::unique_ptr<EventEmitter> NewEmitter(Service* svc);
  // The runtime tools' view of `svc`, which must outlive it.
  static std::unique_ptr<runtimetools::Host> NewRuntimeHost(Service* svc);
  // The record's transport and tool runner, each reaching the record through a weak link.
  static std::shared_ptr<transport::Transport> NewTransport(const std::shared_ptr<Service>& svc);
  static std::shared_ptr<toolrun::ToolRunner> NewToolRunner(const std::shared_ptr<Service>& svc);
  // The root's registry of live sessions.
  static std::shared_ptr<LiveSessionManager> NewLiveSessionManager(
      const std::weak_ptr<Service>& root);
  // A worker record for one live session: shares the root's store, history, gate, app, tokens
  // and bridges, copies its server URL and transfer settings, and has everything else its own.
  static std::shared_ptr<Service> NewLiveWorker(Service& root,
                                                const std::shared_ptr<live::Session>& record);
};

}  // namespace fenwyr::agentsvc
