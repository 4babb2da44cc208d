#include "halvane/vendor_bridges.h"

namespace karvost::halvane {

void install_vendor_bridges() {}

}  // namespace karvost::halvane
