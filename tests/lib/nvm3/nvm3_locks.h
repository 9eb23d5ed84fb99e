// The store's lock hooks for tests that drive it without the NVM service:
// they only count, so a test can see every operation gave its lock back.
#pragma once

namespace wren::test {

// Locks taken and not given back.
int nvm3_lock_depth();

}  // namespace wren::test
