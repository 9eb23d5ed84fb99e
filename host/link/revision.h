// The source revision this host code was built from: the same value the
// firmware of the same build uses as its control string, so a host and a
// device built from one tree shake hands.
#pragma once

#include <string_view>

namespace wren::host {

// Eight lower-case hex digits, or "00000000" for a build outside a git tree.
std::string_view build_revision();

}  // namespace wren::host
