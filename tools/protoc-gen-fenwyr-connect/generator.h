#pragma once

#include <google/protobuf/compiler/code_generator.h>

#include <string>

namespace fenwyr::tools {

// For a schema file "dir/x.proto" of package "a.b" with services, writes
// "dir/abconnect/x.connect.h" and ".cc" in namespace a::b::abconnect: per service a client class
// holding one Connect client per method (in declaration order, each bound to base URL +
// "/a.b.Service/Method"), the procedure path constants, and New<Service>Client. Files without
// services get nothing.
class ConnectGenerator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context,
                std::string* error) const override;
  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }
};

}  // namespace fenwyr::tools
