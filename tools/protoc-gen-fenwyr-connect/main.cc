#include <google/protobuf/compiler/plugin.h>

#include "tools/protoc-gen-fenwyr-connect/generator.h"

int main(int argc, char* argv[]) {
  fenwyr::tools::ConnectGenerator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
