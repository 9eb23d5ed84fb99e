// Build settings of the crypto engine access and the key store, set in
// targets/wren/kesu_hal/CMakeLists.txt (cache variables WREN_CRYPTO_WRAP_IV
// and WREN_TRNG_KEY), so that a product build can choose its own:
//
// - WREN_CRYPTO_WRAP_IV_BYTES: the 16-byte IV of every key wrap and every
//   use of a wrapped key. Changing it makes every key already wrapped under
//   the old IV unusable.
// - WREN_TRNG_KEY_WORDS: the four 32-bit words programmed as the NWP random
//   generator's key before each request.
#pragma once

#if !defined(WREN_CRYPTO_WRAP_IV_BYTES) || !defined(WREN_TRNG_KEY_WORDS)
#error "the crypto build settings come from the kesu_hal module's CMakeLists"
#endif
