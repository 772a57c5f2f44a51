// Stand-ins until the data transfer code lands: the capability record read off the wire.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "internal/services/agentsvc/agentsvc.h"

namespace fenwyr::agentsvc {

const base::Error ErrProtocolIncompatible =
    base::Error::Sentinel("protocol incompatible: client and server share no common protocol version");

// Without a message the capabilities of `fallback_version` are returned whole; with one, that
// version plays no part and both bounds come from the message.
protocolconst::AgentProtocolCapabilities AgentProtocolCapabilitiesFromProto(
    const v1::AgentProtocolCapabilities* message, int32_t fallback_version) {
  if (message == nullptr) return protocolconst::AgentProtocolCapabilitiesForVersion(fallback_version);
  protocolconst::AgentProtocolCapabilities caps;
  caps.min_protocol_version = message->min_protocol_version();
  caps.max_protocol_version = message->max_protocol_version();
  const auto* desc = message->GetDescriptor();
  const auto* refl = message->GetReflection();
  // Flags are looked up by proto field name through reflection, so a new table entry needs no line
  // here. A name the message type lacks leaves that flag at its default; GetBool demands a
  // singular bool field.
  for (const auto& flag : protocolconst::AgentProtocolCapabilityFlags()) {
    const auto* field = desc->FindFieldByName(std::string(flag.name));
    if (field != nullptr) caps.*flag.field = refl->GetBool(*message, field);
  }
  return caps;
}

}  // namespace fenwyr::agentsvc
