/*
 * Hands out the kGitHash constant from host_link_revision as the build revision.
 */
#include "host/link/revision.h"

#include "host_link_revision.h"

namespace wren::host {

std::string_view build_revision() {
    return host_link_revision::kGitHash;
}

}  // namespace wren::host
