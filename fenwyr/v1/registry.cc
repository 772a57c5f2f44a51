#include "fenwyr/v1/registry.h"

#include "fenwyr/v1/account.pb.h"
#include "fenwyr/v1/admin.pb.h"
#include "fenwyr/v1/auth.pb.h"
#include "fenwyr/v1/common.pb.h"
#include "fenwyr/v1/diagnosis.pb.h"
#include "fenwyr/v1/knowledge.pb.h"
#include "fenwyr/v1/routines.pb.h"
#include "fenwyr/v1/scheduled.pb.h"

namespace fenwyr::v1 {

const std::vector<const google::protobuf::FileDescriptor*>& SchemaFiles() {
  // Naming one message of each file also keeps its generated object in the link, which a
  // static library would otherwise drop along with its descriptor registration.
  static const auto* files = new std::vector<const google::protobuf::FileDescriptor*>{
      Envelope::descriptor()->file(),
      HandshakeRequest::descriptor()->file(),
      AuthorizeRequest::descriptor()->file(),
      GetAccountRequest::descriptor()->file(),
      ListProvidersRequest::descriptor()->file(),
      ListCollectionsRequest::descriptor()->file(),
      Routine::descriptor()->file(),
      ScheduledTask::descriptor()->file(),
  };
  return *files;
}

void RegisterDescriptors() { (void)SchemaFiles(); }

}  // namespace fenwyr::v1
