#pragma once

#include <google/protobuf/message.h>

namespace fenwyr::protopeer {

// Gives every field of `msg` a value other than zero, down through its sub-messages: text with
// characters outside ASCII, negative and full-width numbers, two list elements, three map
// entries (an empty key among them, inserted out of order). Of a oneof only the first member is
// set. Values differ by field number so that swapped fields cannot go unnoticed.
void FillAll(google::protobuf::Message* msg, int depth = 0);

}  // namespace fenwyr::protopeer
