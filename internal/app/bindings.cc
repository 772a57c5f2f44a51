#include "internal/app/bindings.h"

namespace fenwyr::app {

base::Status BindInterfaceServices(shell::Binder& binder) {
  // Services are added here, in binding order, as they are built.
  return base::Ok();
}

}  // namespace fenwyr::app
