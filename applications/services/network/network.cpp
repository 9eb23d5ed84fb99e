/*
 * Starts lwIP and blocks on a semaphore until its start-up callback, run on the IP thread,
 * releases it; only then is the data-less record "network" created.
 */
#include "applications/services/network/network.h"

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/record.h"
#include "lib/kesu/core/semaphore.h"
#include "lwip/tcpip.h"

void network_tcpip_init_done_callback(void* semaphore) {
    kesu_semaphore_release(static_cast<KesuSemaphore*>(semaphore));
}

void network_on_system_start() {
    KesuSemaphore* started = kesu_semaphore_alloc(1, 0);
    tcpip_init(&network_tcpip_init_done_callback, started);
    // A record opener waits for the record, so it never finds the stack not yet running.
    kesu_check(kesu_semaphore_acquire(started, KesuWaitForever) == KesuStatusOk);
    kesu_semaphore_free(started);
    kesu_record_create("network", nullptr);
}

void network_init_current_thread(void* /*network*/) {}
