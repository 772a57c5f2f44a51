#pragma once

// The client side of the Model Context Protocol, revision 2025-06-18: one Client per connection
// to one server, over a child program's standard input and output ("stdio") or over streamable
// HTTP ("http", and "sse" as another name for it). Only tools are used: the client declares no
// capabilities, refuses every request a server sends it (-32601) and ignores every notification.
//
// What a server can make the client hold is bounded: a message is at most kMaxMessageBytes, a
// reply is kept only while its request waits, notifications are dropped on arrival and at most
// kMaxQueuedRefusals server requests wait for their refusal. A reply is never dropped while its
// request waits; one that is too large or that can no longer arrive fails that request at once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/mutex.h"

namespace fenwyr::mcp {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kClientName = "fenwyr-mcp-client";
inline constexpr std::string_view kClientVersion = "1.0.0";
// The largest message taken from a server: a stdio line, a JSON reply body, an event's data.
inline constexpr size_t kMaxMessageBytes = size_t{8} << 20;
// Server requests waiting for their refusal; more are dropped unanswered.
inline constexpr size_t kMaxQueuedRefusals = 32;
// A listing stops once it holds more tools than this, or once their texts (names, titles,
// descriptions, schemas) take more bytes than the next; the page that crosses is kept whole.
inline constexpr size_t kMaxListedTools = 10000;
inline constexpr size_t kMaxListedBytes = size_t{16} << 20;

// "mcp: transport closed": a closed client or transport refuses work with it.
extern const base::Error kTransportClosed;
// Causes of a stdio server's failure, reachable with base::Is through the error's chain: its
// program is not there, or not a program it may run; its working folder cannot be entered; it
// exited (ServerOutput has its code).
extern const base::Error kProgramNotFound;
extern const base::Error kProgramNotExecutable;
extern const base::Error kFolderUnusable;
extern const base::Error kServerExited;

// The last of what a stdio server wrote to its standard error, and how it exited: what it says
// of its own failure ("missing API key"). Bounded; any thread.
inline constexpr size_t kMaxStderrTail = 4096;
class ServerOutput {
 public:
  void AppendStderrLine(std::string_view line) EXCLUDES(mu_);
  void SetExitCode(int code) EXCLUDES(mu_);
  // The last whole lines within kMaxStderrTail bytes; a line longer than that, its end.
  std::string StderrTail() const EXCLUDES(mu_);
  // The exit status; nullopt while it runs or when a signal ended it.
  std::optional<int> ExitCode() const EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::string tail_ GUARDED_BY(mu_);
  std::optional<int> exit_code_ GUARDED_BY(mu_);
};
// A reply over kMaxMessageBytes: it fails its request.
extern const base::Error kReplyTooLarge;
// An HTTP session the server no longer knows (404 to a POST carrying its id).
extern const base::Error kSessionExpired;

struct ToolAnnotations {
  std::optional<std::string> title;
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  std::optional<bool> idempotent_hint;
  std::optional<bool> open_world_hint;
};

struct Tool {
  std::string name;
  std::string title;
  std::string description;
  std::string input_schema;  // compact JSON text; empty when the server gave none
  std::optional<ToolAnnotations> annotations;
};

struct ContentBlock {
  std::string type;
  std::string text;
  std::string mime_type;
  std::string data;
  std::string resource;  // compact JSON text; empty when absent
};

// A tool's answer. Every text in it (content texts, strings inside embedded resources and the
// structured content) has passed the content redaction of the local tools.
struct CallToolResult {
  std::vector<ContentBlock> content;
  std::string structured_content;  // compact JSON text; empty when absent
  bool is_error = false;           // the tool ran and failed
};

// What the handshake told about the server.
struct ServerInfo {
  std::string name;
  std::string version;
  std::string protocol_version;  // as the server answered; not compared with ours
  std::string instructions;
  bool has_tools = false;  // its capabilities hold a "tools" entry
};

// One message on its way to the server. `id` is the JSON text of a request's id, empty for a
// notification or a response.
struct OutgoingMessage {
  std::string_view method;
  std::string_view id;
  std::string_view json;
};

// What a transport tells its client. Called on the transport's own threads, possibly several at
// once; none of them may block.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // One whole message (JSON text, trimmed) received from the server.
  virtual void OnMessage(std::string_view message) = 0;
  // A message too large to take (a stdio line over kMaxMessageBytes): its first bytes.
  virtual void OnOversized(std::string_view head) = 0;
  // The HTTP exchange that carried request `id` has ended: a reply that has not come by now will
  // not come. `why` is the exchange's failure, or empty when it ended cleanly.
  virtual void OnExchangeEnd(std::string_view id, const base::Error& why) = 0;
  // The transport ended by itself (the child exited, the server went away), for `why`.
  virtual void OnTransportEnd(const base::Error& why) = 0;
  // Whether request `id` still waits for its reply.
  virtual bool Waiting(std::string_view id) = 0;
};

// The channel between a client and its server.
class Transport {
 public:
  virtual ~Transport() = default;
  // Begins talking to the server (a stdio child starts here) and delivering to `sink`, which
  // outlives the transport's use of it: after Close nothing reaches it any more.
  virtual base::Status Start(MessageSink* sink) = 0;
  // Sends one whole message under the caller's context.
  virtual base::Status Send(const base::Context& ctx, const OutgoingMessage& message) = 0;
  // Ends the transport; idempotent.
  virtual base::Status Close() = 0;
  // Why the transport ended by itself, or empty.
  virtual base::Error Err() const = 0;
};

// Makes the transport of `kind` (compared without regard to case, not trimmed) from the
// arguments of that kind. Errors: "mcp: unsupported transport kind: %q", "mcp: stdio command is
// empty", "mcp: http url is empty", "mcp: http url must be http(s): %s".
struct ServerParams {
  std::string kind;
  // stdio
  std::string command;
  std::vector<std::string> args;
  // "NAME=value" entries; when there are any they are the child's whole environment, else it
  // inherits the client's.
  std::vector<std::string> env;
  std::string dir;  // empty: the client's own working directory
  // Takes the child's standard error and exit code; may be null.
  std::shared_ptr<ServerOutput> output;
  // http, sse
  std::string url;
  std::map<std::string, std::string> headers;  // sent after (so in place of) the fixed ones
};
base::Result<std::unique_ptr<Transport>> DialTransport(const ServerParams& params);

class Client;

struct Connection {
  std::shared_ptr<Client> client;
  ServerInfo info;
};

// Dials, starts the client and runs the handshake under `ctx`, which bounds only that: a stdio
// child keeps running until the client is closed or the child exits. A failed handshake closes
// the client and is "mcp: initialize handshake: %w".
base::Result<Connection> Connect(const base::Context& ctx, const ServerParams& params);

// One connection to one server. ListTools and CallTool may be called from any number of threads
// at once; Close last (also safe while calls run: they fail with kTransportClosed). Destroying
// the client closes it.
class Client {
 public:
  // Starts `transport` with the new client as its sink. A start failure is returned as it is.
  static base::Result<std::shared_ptr<Client>> New(std::unique_ptr<Transport> transport);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // "initialize" and "notifications/initialized". Errors: the request's, "mcp: decode
  // initialize result: %w", "mcp: send initialized: %w".
  base::Result<ServerInfo> Initialize(const base::Context& ctx);
  // Every page of "tools/list", up to kMaxListedTools and kMaxListedBytes. Any page's failure
  // fails the whole listing: "mcp: decode tools/list: %w" or the request's error.
  base::Result<std::vector<Tool>> ListTools(const base::Context& ctx);
  // "tools/call" with `arguments` (JSON text; empty for none). An error means the exchange
  // failed; a tool that ran and failed answers with is_error set. Errors: "mcp: marshal params:
  // %w" for arguments that are not JSON, the server's message (masked), "mcp: decode
  // tools/call: %w", the transport's.
  base::Result<CallToolResult> CallTool(const base::Context& ctx, std::string_view name,
                                        std::string_view arguments);
  // Ends the connection: waiting calls fail with kTransportClosed, a stdio child is stopped
  // (SIGTERM, then SIGKILL after 5 s). Returns the transport's Close result.
  base::Status Close();

  // The last handshake's view of the server.
  ServerInfo Info() const;
  // True once the connection has ended (Close, or the transport ended by itself).
  bool Closed() const;
  // Why the transport ended by itself (a stdio child's exit, an HTTP server gone), or empty.
  base::Error Err() const;
  // `fn` runs once, with the reason (Err, or kTransportClosed when there is none), when the
  // transport ends by itself; not for Close. Set after that end, it runs at once. It runs on a
  // transport thread: keep it short.
  void SetEndHandler(std::function<void(const base::Error&)> fn);

 private:
  struct Slot;
  class Sink;

  explicit Client(std::unique_ptr<Transport> transport);

  // Sends one request and waits for its result (JSON) or error, bounded by `ctx` alone; a lost
  // HTTP session is replaced once.
  base::Result<base::Json> Request(const base::Context& ctx, std::string_view method,
                                   const base::Json* params);
  base::Status Notify(const base::Context& ctx, std::string_view method, const base::Json& params);
  base::Result<base::Json> RequestOnce(const base::Context& ctx, std::string_view method,
                                       const std::string* params_json, uint64_t* handshake_seen);
  base::Result<base::Json> Handshake(const base::Context& ctx);

  // Sink work, on transport threads.
  void HandleMessage(std::string_view text);
  void HandleOversized(std::string_view head);
  void HandleExchangeEnd(std::string_view id, const base::Error& why);
  void HandleTransportEnd(const base::Error& why);
  bool IsWaiting(std::string_view id);

  void FailSlotLocked(const std::string& id, const base::Error& why) REQUIRES(mu_);
  void Abandon(const std::string& id, const std::shared_ptr<Slot>& slot) EXCLUDES(mu_);
  void ResolveLostLocked() REQUIRES(mu_);
  void EndLocked(const base::Error& why) REQUIRES(mu_);
  void QueueRefusalLocked(std::string id_json) REQUIRES(mu_);
  void StartWorkerLocked() REQUIRES(mu_);
  void WorkLoop();

  std::weak_ptr<Client> self_;
  std::unique_ptr<Sink> sink_;
  std::unique_ptr<Transport> transport_;
  std::atomic<int64_t> next_id_{0};

  mutable base::Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> pending_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool closing_ GUARDED_BY(mu_) = false;  // Close has begun: the transport's own end is not news
  ServerInfo info_ GUARDED_BY(mu_);
  std::string server_caps_ GUARDED_BY(mu_);
  uint64_t handshakes_ GUARDED_BY(mu_) = 0;
  // Replies that were lost whole (too large) without showing their id, each with the requests
  // it may have belonged to.
  std::vector<std::vector<std::string>> lost_ GUARDED_BY(mu_);
  // The worker thread, started when first needed: it sends the refusals of server requests
  // (the JSON text of their ids wait here) and runs the end handler off the transport's threads.
  std::deque<std::string> refusals_ GUARDED_BY(mu_);
  base::CondVar work_cv_;
  std::thread worker_ GUARDED_BY(mu_);
  std::function<void(const base::Error&)> on_end_ GUARDED_BY(mu_);
  bool ended_by_transport_ GUARDED_BY(mu_) = false;
  bool end_due_ GUARDED_BY(mu_) = false;  // the end handler is yet to run
  base::Error end_reason_ GUARDED_BY(mu_);

  // Held while a lost HTTP session is replaced, so only one new handshake runs.
  base::Mutex rehandshake_mu_ ACQUIRED_BEFORE(mu_);
};

// Outside a request: the view of one received message that the client needs to route it, read
// from its first bytes even when the rest is missing.
struct Envelope {
  bool object = false;            // it begins as a JSON object
  bool has_method = false;        // a request or a notification
  bool has_outcome = false;       // a "result" or an "error" key: a reply
  std::optional<std::string> id;  // the JSON text of a top-level "id", when it is all there
};
Envelope ScanEnvelope(std::string_view text);

// Server-sent events, as the HTTP transport reads them: lines split at line feeds, trailing
// carriage returns dropped; "data:" lines of one event joined with nothing between them, each
// trimmed; other fields ignored; an empty line (or the end) ends an event, and a non-empty one
// is delivered trimmed. An event whose data grows past `max_bytes` is dropped whole.
class EventStreamParser {
 public:
  EventStreamParser(size_t max_bytes, std::function<void(std::string_view)> on_event);
  void Feed(std::string_view chunk);
  void Finish();
  // Events dropped for their size so far.
  size_t oversized() const { return oversized_; }

 private:
  void Line(std::string_view line);
  void EndEvent();

  size_t max_;
  std::function<void(std::string_view)> on_event_;
  std::string line_;
  bool line_too_long_ = false;
  std::string data_;
  bool data_too_long_ = false;
  size_t oversized_ = 0;
};

// Masks secrets in every string of JSON text (compact output); text that is not JSON is masked
// as plain text.
std::string MaskJSON(std::string_view json);

}  // namespace fenwyr::mcp
