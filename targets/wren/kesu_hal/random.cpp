#include "targets/wren/kesu_hal/random.h"

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/log.h"
#include "sim/soc/trng.h"
#include "targets/wren/kesu_hal/bus.h"

void kesu_hal_random_init() {
    KESU_LOG_D("RNG", "Initializing RNG");
    kesu_hal_bus_enable(KesuHalBusHWRNG_PCLK);
}

void kesu_hal_random_fill_buf(uint8_t* buf, size_t len) {
    kesu_check(buf != nullptr || len == 0);
    // One generator serves every caller: a caller pre-empting another between
    // its start and its stop would stop the generator under it, and the
    // first caller would go on reading a stopped generator. The section is
    // short: one register read per four bytes.
    KesuCriticalScope critical;
    trng_start();
    for (size_t offset = 0; offset < len; offset += sizeof(uint32_t)) {
        const uint32_t word = trng_read();
        const size_t chunk = len - offset < sizeof word ? len - offset : sizeof word;
        memcpy(buf + offset, &word, chunk);
    }
    trng_stop();
}
