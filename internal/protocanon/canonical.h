#pragma once

#include <google/protobuf/message.h>

#include <string>

#include "fenwyr/v1/diagnosis.pb.h"
#include "internal/base/error.h"

// The canonical encoding over which session frames are authenticated. Sealing and verification
// both call CanonicalBody, so the two sides cannot drift apart.
namespace fenwyr::protocanon {

// A frame whose `body` is not set (or holds a member this schema does not know).
extern const base::Error kEmptyClientBody;  // "empty client frame body"
extern const base::Error kEmptyServerBody;  // "empty server frame body"
// A string field, at any depth, that is not valid UTF-8.
extern const base::Error kInvalidUTF8;

// Checks every string field of `msg` and of every message inside it, map keys and values
// included. Bytes fields and unknown fields are not text and are not checked.
base::Status CheckUTF8(const google::protobuf::Message& msg);

// Deterministic wire encoding: fields by number, zero values left out, repeated fields in list
// order, map entries by key bytes, unknown fields after the known ones. Fails on bad UTF-8.
base::Result<std::string> Marshal(const google::protobuf::Message& msg);

// The body member's tag, the body's length and its deterministic encoding; the envelope and any
// other part of the frame take no part.
base::Result<std::string> CanonicalBody(const v1::ClientFrame& frame);
base::Result<std::string> CanonicalBody(const v1::ServerFrame& frame);

}  // namespace fenwyr::protocanon
