// Every client stub against the npm Connect server of tests/peer/schema-services.mjs, which serves
// each method of the schema on its own path and tells which path and request type it saw.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fenwyr/v1/fenwyrv1connect/account.connect.h"
#include "fenwyr/v1/fenwyrv1connect/admin.connect.h"
#include "fenwyr/v1/fenwyrv1connect/auth.connect.h"
#include "fenwyr/v1/fenwyrv1connect/diagnosis.connect.h"
#include "fenwyr/v1/fenwyrv1connect/knowledge.connect.h"
#include "fenwyr/v1/fenwyrv1connect/routines.connect.h"
#include "fenwyr/v1/fenwyrv1connect/scheduled.connect.h"
#include "fenwyr/v1/registry.h"
#include "internal/connect/http_client.h"
#include "tests/support/support.h"

namespace fenwyr::v1::fenwyrv1connect {
namespace {

// Holds what one call came back with: on success the two names the peer echoed in its headers, on
// failure the error message alone. A failure with an empty message still shows, because procedure
// then stays empty and matches no table row.
struct Reached {
  std::string procedure;
  std::string request_type;
  std::string error;
};

// Takes the stub as a member pointer, so that Client, Req and Res are all deduced from it and a
// caller names no message type. The parameter fits only const methods that take a context and a
// request and give back one response; Session, which takes a context alone and returns a stream,
// does not compile here. The request is sent with default fields, since the path and the message
// type are what is tested, not the content.
template <typename Client, typename Req, typename Res>
Reached Call(const Client& client,
             base::Result<connect::Response<Res>> (Client::*method)(const base::Context&,
                                                                    const connect::Request<Req>&)
                 const) {
  auto resp = (client.*method)(base::Context::Background(), connect::Request<Req>{});
  // A failed result holds no response, so this returns before any header is read.
  if (!resp) return {"", "", resp.error().message()};
  return {resp->header.Get("x-procedure"), resp->header.Get("x-request-type"), ""};
}

// One client of every service, all over one HTTP client.
struct Clients {
  Clients(const std::shared_ptr<connect::HTTPClient>& http, const std::string& base)
      : AccountService(NewAccountServiceClient(http, base)),
        AdminService(NewAdminServiceClient(http, base)),
        AuthService(NewAuthServiceClient(http, base)),
        DiagnosisService(NewDiagnosisServiceClient(http, base)),
        KnowledgeService(NewKnowledgeServiceClient(http, base)),
        RoutineService(NewRoutineServiceClient(http, base)),
        ScheduledTaskService(NewScheduledTaskServiceClient(http, base)) {}
  // The members are spelled exactly like the services because UNARY reaches them as c.Service;
  // renaming one breaks every table row of that service.
  AccountServiceClient AccountService;
  AdminServiceClient AdminService;
  AuthServiceClient AuthService;
  DiagnosisServiceClient DiagnosisService;
  KnowledgeServiceClient KnowledgeService;
  RoutineServiceClient RoutineService;
  ScheduledTaskServiceClient ScheduledTaskService;
};

// Pairs the path a stub must reach with a call to it. The std::function hides the differing
// request and response types behind one signature, so that all stubs fit in one vector.
struct UnaryCase {
  std::string procedure;
  std::function<Reached(const Clients&)> call;
};

// Pastes the path constant and the stub from the same two words, so a row cannot pair one method's
// path with another's stub. UNARY(AuthService, Login) gives kAuthServiceLoginProcedure and a
// lambda that runs Call(c.AuthService, &AuthServiceClient::Login). The lambda captures nothing;
// the client is picked from the Clients passed at call time.
#define UNARY(Service, Method)                                                     \
  UnaryCase {                                                                      \
    k##Service##Method##Procedure,                                                 \
        [](const Clients& c) { return Call(c.Service, &Service##Client::Method); } \
  }

// The table is built on the first call and never freed, so no destructor runs for it at exit. It
// needs one row for each schema method whose client does not stream; a method added to the schema
// needs a row here and a higher count in the test that walks the table.
const std::vector<UnaryCase>& UnaryCases() {
  static const auto* cases = new std::vector<UnaryCase>{
      // AccountService
      UNARY(AccountService, GetAccount),
      UNARY(AccountService, ListUsage),
      UNARY(AccountService, ListSessions),
      UNARY(AccountService, GetSessionDetail),
      UNARY(AccountService, InterruptSession),
      UNARY(AccountService, ListDevices),
      UNARY(AccountService, RevokeDevice),
      UNARY(AccountService, RevokeAllDevices),
      UNARY(AccountService, RedeemCode),
      UNARY(AccountService, GetRechargeInfo),
      UNARY(AccountService, CreateRechargeOrder),
      UNARY(AccountService, ListRechargeOrders),
      UNARY(AccountService, GetRechargeOrder),
      UNARY(AccountService, RefreshRechargeOrder),
      UNARY(AccountService, ReportToolExecutionSummary),
      UNARY(AccountService, ListModelModes),
      UNARY(AccountService, ListDiagnosisTemplates),
      UNARY(AccountService, GetClientUpdateDirective),
      // AdminService
      UNARY(AdminService, ListProviders),
      UNARY(AdminService, UpsertProvider),
      UNARY(AdminService, DeleteProvider),
      UNARY(AdminService, FetchProviderModels),
      UNARY(AdminService, AdjustCredit),
      UNARY(AdminService, PreviewCreditAdjustment),
      UNARY(AdminService, ApplyCreditAdjustmentBatch),
      UNARY(AdminService, RollbackCreditAdjustmentBatch),
      UNARY(AdminService, ListCreditAdjustmentBatches),
      UNARY(AdminService, GetCreditAdjustmentBatch),
      UNARY(AdminService, GetGlobalUsage),
      UNARY(AdminService, UpsertModelPricing),
      UNARY(AdminService, ListModelPricings),
      UNARY(AdminService, DeleteModelPricing),
      UNARY(AdminService, ComparePrices),
      UNARY(AdminService, GenerateRedemptionCodes),
      UNARY(AdminService, ListRedemptionBatches),
      UNARY(AdminService, ListRedemptionCodes),
      UNARY(AdminService, CreateUserGroup),
      UNARY(AdminService, UpdateUserGroup),
      UNARY(AdminService, DeleteUserGroup),
      UNARY(AdminService, ListUserGroups),
      UNARY(AdminService, AssignUserGroup),
      UNARY(AdminService, CreateAnnouncement),
      UNARY(AdminService, UpdateAnnouncement),
      UNARY(AdminService, DeleteAnnouncement),
      UNARY(AdminService, ListAnnouncements),
      UNARY(AdminService, GetAgentRuntimeConfig),
      UNARY(AdminService, UpdateAgentRuntimeConfig),
      UNARY(AdminService, GetClientUpdateConfig),
      UNARY(AdminService, UpdateClientUpdateConfig),
      UNARY(AdminService, ListModelModes),
      UNARY(AdminService, UpsertModelMode),
      UNARY(AdminService, DeleteModelMode),
      UNARY(AdminService, ReorderModelModes),
      UNARY(AdminService, ListDiagnosisTemplates),
      UNARY(AdminService, UpsertDiagnosisTemplate),
      UNARY(AdminService, DeleteDiagnosisTemplate),
      UNARY(AdminService, ReorderDiagnosisTemplates),
      UNARY(AdminService, ListPrompts),
      UNARY(AdminService, UpsertPrompt),
      UNARY(AdminService, ResetPrompt),
      // AuthService
      UNARY(AuthService, Register),
      UNARY(AuthService, Login),
      UNARY(AuthService, SendVerificationCode),
      UNARY(AuthService, VerifyCode),
      UNARY(AuthService, ResetPassword),
      UNARY(AuthService, Authorize),
      UNARY(AuthService, ExchangeCode),
      UNARY(AuthService, Refresh),
      UNARY(AuthService, Logout),
      UNARY(AuthService, ChangePassword),
      UNARY(AuthService, Toggle2FA),
      // DiagnosisService
      UNARY(DiagnosisService, Handshake),
      // KnowledgeService
      UNARY(KnowledgeService, ListCollections),
      UNARY(KnowledgeService, UpsertCollection),
      UNARY(KnowledgeService, DeleteCollection),
      UNARY(KnowledgeService, ListEntries),
      UNARY(KnowledgeService, GetEntry),
      UNARY(KnowledgeService, UpsertEntry),
      UNARY(KnowledgeService, DeleteEntry),
      UNARY(KnowledgeService, SearchEntries),
      UNARY(KnowledgeService, ForkPersonalEntry),
      UNARY(KnowledgeService, ListPersonalEntries),
      UNARY(KnowledgeService, UpdatePersonalEntry),
      UNARY(KnowledgeService, DeletePersonalEntry),
      UNARY(KnowledgeService, RebasePersonalEntry),
      // RoutineService
      UNARY(RoutineService, ListRoutines),
      UNARY(RoutineService, GetRoutine),
      UNARY(RoutineService, UpsertRoutine),
      UNARY(RoutineService, DeleteRoutine),
      UNARY(RoutineService, SetRoutineEnabled),
      // ScheduledTaskService
      UNARY(ScheduledTaskService, ListScheduledTasks),
      UNARY(ScheduledTaskService, UpsertScheduledTask),
      UNARY(ScheduledTaskService, DeleteScheduledTask),
      UNARY(ScheduledTaskService, SetScheduledTaskEnabled),
      UNARY(ScheduledTaskService, RunScheduledTaskNow),
      UNARY(ScheduledTaskService, ListScheduledTaskRuns),
      UNARY(ScheduledTaskService, ClaimDueRuns),
      UNARY(ScheduledTaskService, ReportRunResult),
  };
  return *cases;
}

#undef UNARY

// One node peer and one HTTP client serve the whole suite. They are static because the suite's
// set-up and tear-down run without a test object; each test builds its own service clients over
// them.
class StubsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto peer = testsupport::NodeProcess::Start("schema-services.mjs", {testsupport::GenESDir()});
    ASSERT_TRUE(peer) << peer.error().message();
    // Ownership passes to the raw pointer here, and TearDownTestSuite deletes it. If the start
    // failed, the assertion above has already returned and peer_ stays null.
    peer_ = peer->release();
    // The peer is reached over plain http, where no TLS handshake can settle on HTTP/2, so the
    // client speaks it from the first byte. The bidirectional stream depends on HTTP/2.
    http_ = std::make_shared<connect::HTTPClient>(
        connect::HTTPClientOptions{.protocol = connect::Protocol::kH2PriorKnowledge});
  }
  static void TearDownTestSuite() {
    // The suite lets go of the client before it ends the process that the client's connections
    // lead to.
    http_.reset();
    delete peer_;
    peer_ = nullptr;
  }
  // Needs a running peer, as the port is read from it. The result has no trailing slash; the tests
  // append none, one or two to cover each form of base address.
  static std::string Base() { return "http://127.0.0.1:" + std::to_string(peer_->Port()); }

  static testsupport::NodeProcess* peer_;
  static std::shared_ptr<connect::HTTPClient> http_;
};

testsupport::NodeProcess* StubsTest::peer_ = nullptr;
std::shared_ptr<connect::HTTPClient> StubsTest::http_;

TEST_F(StubsTest, EveryUnaryMethodReachesItsProcedureWithItsRequestType) {
  // The generated pool is asked for methods by name below, so the schema's descriptors are
  // registered first.
  RegisterDescriptors();
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  // Both trailing slashes are cut before the path is appended.
  Clients clients(http_, Base() + "//");
  std::set<std::string> covered;
  for (const auto& c : UnaryCases()) {
    covered.insert(c.procedure);
    // Turns a path into the dotted name the pool uses. In "/fenwyr.v1.DiagnosisService/Handshake"
    // the last slash is at 27, so the 26 characters from index 1 give the service, and the result
    // is "fenwyr.v1.DiagnosisService.Handshake".
    const std::string dotted = c.procedure.substr(1, c.procedure.rfind('/') - 1) + "." +
                               c.procedure.substr(c.procedure.rfind('/') + 1);
    const auto* method = pool->FindMethodByName(dotted);
    // Fatal, unlike the checks after it, because method is dereferenced below.
    ASSERT_NE(method, nullptr) << c.procedure;
    Reached got = c.call(clients);
    EXPECT_EQ(got.error, "") << c.procedure;
    EXPECT_EQ(got.procedure, c.procedure);
    // The expected type comes from the schema's descriptor, not from the table, so a stub that
    // sends another message to the right path is caught too.
    EXPECT_EQ(got.request_type, method->input_type()->full_name()) << c.procedure;
  }

  // The table above holds every unary method of the schema.
  std::set<std::string> declared;
  for (const auto* file : SchemaFiles()) {
    for (int s = 0; s < file->service_count(); ++s) {
      for (int m = 0; m < file->service(s)->method_count(); ++m) {
        const auto* method = file->service(s)->method(m);
        // Skips methods with a client stream, such as Session. A method where only the server
        // streams is not skipped and would have to appear in the table.
        if (method->client_streaming()) continue;
        declared.insert("/" + method->service()->full_name() + "/" + method->name());
      }
    }
  }
  // Equality fails both for a schema method without a row and for a row without a schema method. A
  // row entered twice does not show, since the set keeps one copy.
  EXPECT_EQ(covered, declared);
  // The rows per service, in table order, are 18 + 42 + 11 + 1 + 13 + 5 + 8 = 98. The fixed number
  // also fails when a method disappears from the schema and the table together.
  EXPECT_EQ(covered.size(), 98u);
}

// The peer returns the Authorization value it received as x-authorization. The first call shows
// that the stub sends none by itself, the second that a value set by the caller arrives unchanged.
TEST_F(StubsTest, StubsAddNoHeaderOfTheirOwn) {
  auto client = NewAccountServiceClient(http_, Base());
  connect::Request<GetAccountRequest> bare;
  auto plain = client.GetAccount(base::Context::Background(), bare);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(plain->header.Has("x-authorization"));

  connect::Request<GetAccountRequest> authorized;
  authorized.header.Set("Authorization", "Bearer t0ken");
  auto with = client.GetAccount(base::Context::Background(), authorized);
  ASSERT_TRUE(with) << with.error().message();
  EXPECT_EQ(with->header.Get("x-authorization"), "Bearer t0ken");
}

TEST_F(StubsTest, SessionOpensTheBidirectionalStream) {
  auto client = NewDiagnosisServiceClient(http_, Base() + "/");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto stream = client.Session(ctx);
  // Set before the first Send, because request headers go out ahead of the stream's messages.
  stream->RequestHeader().Set("Authorization", "Bearer t");
  ClientFrame frame;
  frame.mutable_heartbeat()->set_ts_unix_ms(1);
  ASSERT_TRUE(stream->Send(frame));
  // The reply is read while the sending side is still open, which a plain request and response
  // could not do.
  auto reply = stream->Receive();
  ASSERT_TRUE(reply) << reply.error().message();
  // The peer answers with the path it was called on and the kind of frame it decoded, so this
  // checks routing and message encoding at once.
  EXPECT_EQ(reply->text().content(), "/fenwyr.v1.DiagnosisService/Session heartbeat");
  EXPECT_EQ(stream->ResponseHeader().Get("x-procedure"), kDiagnosisServiceSessionProcedure);
  // Ends the stream, which this test never closes from the sending side.
  cancel();
}

}  // namespace
}  // namespace fenwyr::v1::fenwyrv1connect
