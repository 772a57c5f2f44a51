/*
 * Turns a session frame into the bytes that are authenticated. CanonicalBody finds the body member
 * that is set, has its strings checked, and lets EncodeBody write tag, length and deterministic
 * encoding; Marshal makes the same check for a message of any type but adds no tag or length. A
 * streamed text delta takes shorter paths, which must give the same bytes and the same errors as
 * the general one.
 */
#include "internal/protocanon/canonical.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "internal/base/json.h"

namespace fenwyr::protocanon {

using base::Error;
using base::Fail;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

const Error kEmptyClientBody = Error::Sentinel("empty client frame body");
const Error kEmptyServerBody = Error::Sentinel("empty server frame body");
const Error kInvalidUTF8 = Error::Sentinel("invalid UTF-8");

namespace {

// The sentinel goes in as the cause, so base::Is still finds it while the text names the field in
// full, as in fenwyr.v1.TextDelta.kind.
Error BadText(const FieldDescriptor* field) {
  return Error::WithCause("protocanon: string field " + field->full_name() + ": invalid UTF-8",
                          kInvalidUTF8);
}

// Seven bits a byte, lowest first, with the top bit set on each byte but the last: 300 gives AC
// 02. Zero skips the loop and still writes one byte, which is how an empty body gets its length.
void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Appends the deterministic encoding of `msg` to `out`.
bool AppendDeterministic(const Message& msg, std::string& out) {
  // Appends to what `out` already holds. The coded stream gives back unused buffer space when it
  // is destroyed, so `out` has its final length only once this function has returned.
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  return msg.SerializePartialToCodedStream(&coded) && !coded.HadError();
}

// The tag of body member `number`, the length of `msg` and its deterministic encoding.
base::Result<std::string> EncodeBody(int number, const Message& msg) {
  // ByteSizeLong also stores the sizes of nested messages, which SerializeWithCachedSizes below
  // relies on: `msg` must not change in between.
  const size_t size = msg.ByteSizeLong();
  // The array stream takes its length as an int, so a larger size would not survive the cast.
  if (size > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return Fail("protocanon: encode " + msg.GetTypeName() + " failed: too large");
  }
  std::string out;
  // Tag and length need at most five bytes each, as a field number has 29 bits and the size fits
  // an int; 16 spare bytes hold both without a second allocation.
  out.reserve(size + 16);
  constexpr uint64_t kLengthDelimited = 2;
  // The field number sits above the three bits of the wire type: member 6 gives 6 << 3 | 2 = 0x32.
  // From member 16 on the tag takes two bytes.
  AppendVarint(out, (static_cast<uint64_t>(number) << 3) | kLengthDelimited);
  AppendVarint(out, size);
  // Written into its place with the size just computed, not measured again as a plain
  // serialisation would.
  const size_t head = out.size();
  out.resize(head + size);
  google::protobuf::io::ArrayOutputStream array(out.data() + head, static_cast<int>(size));
  {
    google::protobuf::io::CodedOutputStream coded(&array);
    coded.SetSerializationDeterministic(true);
    msg.SerializeWithCachedSizes(&coded);
    // The length is already written, so a count that differs from it would leave bytes that do not
    // decode.
    if (coded.HadError() || static_cast<size_t>(coded.ByteCount()) != size) {
      return Fail("protocanon: encode " + msg.GetTypeName() + " failed");
    }
  }
  return out;
}

// Finds the oneof named "body" in the frame's descriptor and encodes whichever member is set;
// `empty` is the error when none is. The frame type must have that oneof, and its members must be
// messages, since GetMessage is called without looking at the member's type.
base::Result<std::string> FrameBody(const Message& frame, const Error& empty) {
  // Looked up once per frame type, not by name for every frame.
  static const auto* client_body = v1::ClientFrame::descriptor()->FindOneofByName("body");
  static const auto* server_body = v1::ServerFrame::descriptor()->FindOneofByName("body");
  const auto* body = frame.GetDescriptor() == v1::ClientFrame::descriptor() ? client_body
                     : frame.GetDescriptor() == v1::ServerFrame::descriptor()
                         ? server_body
                         : frame.GetDescriptor()->FindOneofByName("body");
  const auto* reflection = frame.GetReflection();
  const FieldDescriptor* member = reflection->GetOneofFieldDescriptor(frame, body);
  if (member == nullptr) return Fail(empty);
  const Message& msg = reflection->GetMessage(frame, member);
  if (auto st = CheckUTF8(msg); !st) return Fail(st.error());
  return EncodeBody(member->number(), msg);
}

// A streamed text delta's texts in field order, as CheckUTF8's walk would check them.
base::Status CheckTextDelta(const v1::TextDelta& t) {
  // This list has to hold each string field of TextDelta: one added to the message but not here
  // would be encoded unchecked.
  const std::pair<int, const std::string*> texts[] = {
      {v1::TextDelta::kContentFieldNumber, &t.content()},
      {v1::TextDelta::kKindFieldNumber, &t.kind()},
      {v1::TextDelta::kBlockIdFieldNumber, &t.block_id()}};
  for (const auto& [number, text] : texts) {
    if (!base::IsValidUTF8(*text)) {
      return Fail(BadText(v1::TextDelta::descriptor()->FindFieldByNumber(number)));
    }
  }
  return base::Ok();
}

}  // namespace

// Walks the fields that are set, calls itself for nested messages and stops at the first bad
// string. ListFields goes by field number, which settles the field an error names when several are
// bad.
base::Status CheckUTF8(const Message& msg) {
  // The most frequent body, a streamed text delta, without listing its fields by reflection.
  if (const auto* t = google::protobuf::DynamicCastToGenerated<v1::TextDelta>(&msg)) {
    return CheckTextDelta(*t);
  }
  const auto* reflection = msg.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection->ListFields(msg, &fields);
  for (const FieldDescriptor* field : fields) {
    // The declared type is compared, not the C++ type, which bytes fields share: raw data must not
    // be refused as bad text.
    if (field->type() == FieldDescriptor::TYPE_STRING) {
      // The reference returned by reflection may point here when the message holds the text in
      // another form, so each string is checked before the next call reuses it.
      std::string scratch;
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(msg, field); ++i) {
          if (!base::IsValidUTF8(reflection->GetRepeatedStringReference(msg, field, i, &scratch))) {
            return Fail(BadText(field));
          }
        }
      } else if (!base::IsValidUTF8(reflection->GetStringReference(msg, field, &scratch))) {
        return Fail(BadText(field));
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // Map fields list their entries here as messages with a key and a value field.
      if (field->is_repeated()) {
        for (int i = 0; i < reflection->FieldSize(msg, field); ++i) {
          if (auto st = CheckUTF8(reflection->GetRepeatedMessage(msg, field, i)); !st) return st;
        }
      } else if (auto st = CheckUTF8(reflection->GetMessage(msg, field)); !st) {
        return st;
      }
    }
  }
  return base::Ok();
}

base::Result<std::string> Marshal(const Message& msg) {
  // Checked before encoding, so a bad string gives the error that names its field and no bytes at
  // all.
  if (auto st = CheckUTF8(msg); !st) return Fail(st.error());
  std::string out;
  if (!AppendDeterministic(msg, out)) {
    return Fail("protocanon: encode " + msg.GetTypeName() + " failed");
  }
  return out;
}

base::Result<std::string> CanonicalBody(const v1::ClientFrame& frame) {
  return FrameBody(frame, kEmptyClientBody);
}

base::Result<std::string> CanonicalBody(const v1::ServerFrame& frame) {
  // The most frequent frame, a streamed text delta, without finding its body by reflection.
  if (frame.body_case() == v1::ServerFrame::kText) {
    // The same check and encoding that FrameBody would reach for this member, with the field
    // number as a constant in place of member->number().
    if (auto st = CheckTextDelta(frame.text()); !st) return Fail(st.error());
    return EncodeBody(v1::ServerFrame::kTextFieldNumber, frame.text());
  }
  return FrameBody(frame, kEmptyServerBody);
}

}  // namespace fenwyr::protocanon
