/*
 * Implements the store's lock hooks as a nesting counter, which nvm3_lock_depth reports.
 */
#include "tests/lib/nvm3/nvm3_locks.h"

#include "lib/nvm3/nvm3.h"

namespace {
int g_depth = 0;
}  // namespace

void nvm3_lockBegin() {
    ++g_depth;
}
void nvm3_lockEnd() {
    --g_depth;
}

namespace wren::test {

int nvm3_lock_depth() {
    return g_depth;
}

}  // namespace wren::test
