/*
 * Fills a protobuf message through reflection, so no field has to be named here. FillAll walks the
 * descriptor and decides how many values a field gets; Put picks a value by C++ type and calls
 * FillAll again, one level deeper, for a sub-message. Map fields go to AddMapEntry instead.
 * Nothing is random or kept between calls, so a type gets the same contents on each run.
 */
#include "tests/protopeer/fill.h"

#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <string>

namespace fenwyr::protopeer {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Levels 0 to 4 are filled. A sub-message at level 5 has already been created by its parent, so it
// stays present but empty, and recursive types come to an end.
constexpr int kMaxDepth = 4;

std::string Text(int n, int k) { return "v" + std::to_string(n) + "-" + std::to_string(k) + "é✓"; }

// Sets a singular field, or appends element k of a repeated one.
void Put(Message* msg, const FieldDescriptor* f, int k, int depth) {
  const Reflection* r = msg->GetReflection();
  const bool rep = f->is_repeated();
  // Field 3 gives 3 and, for a second element, 103, so numbers that change places within a list
  // show too.
  const int n = f->number() + 100 * k;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      rep ? r->AddInt32(msg, f, -n) : r->SetInt32(msg, f, -n);
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      rep ? r->AddInt64(msg, f, -1'000'000'000'000LL - n)
          : r->SetInt64(msg, f, -1'000'000'000'000LL - n);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      rep ? r->AddUInt32(msg, f, 4'000'000'000u + n) : r->SetUInt32(msg, f, 4'000'000'000u + n);
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      rep ? r->AddUInt64(msg, f, (uint64_t{1} << 63) + n)
          : r->SetUInt64(msg, f, (uint64_t{1} << 63) + n);
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      rep ? r->AddDouble(msg, f, 0.5 + n) : r->SetDouble(msg, f, 0.5 + n);
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      rep ? r->AddFloat(msg, f, 0.25f + n) : r->SetFloat(msg, f, 0.25f + n);
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      rep ? r->AddBool(msg, f, true) : r->SetBool(msg, f, true);
      break;
    case FieldDescriptor::CPPTYPE_ENUM: {
      const int last = f->enum_type()->value(f->enum_type()->value_count() - 1)->number();
      rep ? r->AddEnumValue(msg, f, last) : r->SetEnumValue(msg, f, last);
      break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      // The explicit length keeps the leading zero byte, which would otherwise end the literal.
      // 0xff never occurs in UTF-8, so bytes handled as text would not survive.
      std::string v = f->type() == FieldDescriptor::TYPE_BYTES
                          ? std::string("\x00\xff", 2) + std::to_string(n)
                          : Text(f->number(), k);
      rep ? r->AddString(msg, f, std::move(v)) : r->SetString(msg, f, std::move(v));
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      FillAll(rep ? r->AddMessage(msg, f) : r->MutableMessage(msg, f), depth + 1);
      break;
  }
}

void AddMapEntry(Message* msg, const FieldDescriptor* f, const std::string& key) {
  Message* entry = msg->GetReflection()->AddMessage(msg, f);
  const auto* d = entry->GetDescriptor();
  entry->GetReflection()->SetString(entry, d->map_key(), key);
  entry->GetReflection()->SetString(entry, d->map_value(), "val:" + key + "ü");
}

}  // namespace

void FillAll(Message* msg, int depth) {
  if (depth > kMaxDepth) return;
  const auto* d = msg->GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // real_containing_oneof is null for the synthetic oneof behind a proto3 optional field, so
    // such fields are still filled. Setting a later member of a true oneof would clear the first.
    if (const auto* oneof = f->real_containing_oneof(); oneof != nullptr && oneof->field(0) != f) {
      continue;
    }
    // Must be tested before is_repeated, which is also true of a map field.
    if (f->is_map()) {
      // The schema's maps are all string to string.
      for (const char* key : {"b", "", "a"}) AddMapEntry(msg, f, key);
    } else if (f->is_repeated()) {
      Put(msg, f, 0, depth);
      Put(msg, f, 1, depth);
    } else {
      Put(msg, f, 0, depth);
    }
  }
}

}  // namespace fenwyr::protopeer
