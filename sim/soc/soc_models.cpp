#include "sim/soc/soc_models.h"

#include "sim/soc/clock_model.h"
#include "sim/soc/fault_status_model.h"
#include "sim/soc/trng_model.h"

namespace wren::sim::soc {

void soc_models_reset() {
    clock_model().reset();
    trng_model().reset();
    fault_status_model().reset();
}

}  // namespace wren::sim::soc
