#include "halvane/vendor_bridges.h"

#include "halvane/sciex/sciex_bridge_impl.h"
#include "halvane/thermo_bridge_impl.h"

namespace karvost::halvane {

void install_vendor_bridges() {
  // Thermo: the runtime starts on the first ".raw" run opened.
  vyx::thermo::set_thermo_bridge_loader(load_thermo_bridge);
  install_sciex_bridge();
}

}  // namespace karvost::halvane
