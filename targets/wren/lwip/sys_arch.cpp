// lwIP's system glue on the kernel layer: time, protection, mutexes,
// mailboxes and threads, plus the platform hooks of arch/cc.h.
//
// lwIP calls these from its own thread ("LwipWorker") and from every thread
// that feeds it: the NWP driver's event thread allocates packet buffers and
// posts received frames into the mailbox, the Wi-Fi service thread takes
// the core lock. Protection (SYS_ARCH_PROTECT) is a recursive mutex rather
// than a critical section: lwIP holds it around short pool operations only,
// and a mutex keeps interrupts running and gives priority inheritance, at
// the price that no lwIP pool may be touched from an interrupt (nothing
// here does).
#include <cstdarg>
#include <cstdio>

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/log.h"
#include "lib/kesu/core/memmgr.h"
#include "lib/kesu/core/message_queue.h"
#include "lib/kesu/core/mutex.h"
#include "lib/kesu/core/thread.h"
#include "lwip/err.h"
#include "lwip/sys.h"
#include "lwip/tcpip.h"
#include "targets/wren/kesu_hal/random.h"

namespace {

constexpr const char* kTag = "lwIP";

KesuMutex* g_protection = nullptr;

struct ThreadWrapper {
    KesuThread* thread;
    lwip_thread_fn function;
    void* arg;
};

int32_t sys_thread_wrapper(void* context) {
    auto* wrapper = static_cast<ThreadWrapper*>(context);
    wrapper->function(wrapper->arg);
    // lwIP's threads never return in this system; one that does ends
    // cleanly, with a trace of it in the log.
    KESU_LOG_E(kTag, "Thread %s ended", kesu_thread_get_name(kesu_thread_get_id(wrapper->thread)));
    free(wrapper);
    return 0;
}

}  // namespace

extern "C" {

void sys_init() {
    kesu_check(g_protection == nullptr);
    g_protection = kesu_mutex_alloc(KesuMutexTypeRecursive);
}

u32_t sys_now() {
    return kesu_get_tick();
}

sys_prot_t sys_arch_protect() {
    kesu_mutex_acquire(g_protection, KesuWaitForever);
    return 1;
}

void sys_arch_unprotect(sys_prot_t /*pval*/) {
    kesu_mutex_release(g_protection);
}

err_t sys_mutex_new(sys_mutex_t* mutex) {
    kesu_check(mutex->mut == nullptr);
    mutex->mut = kesu_mutex_alloc(KesuMutexTypeNormal);
    return ERR_OK;
}

void sys_mutex_lock(sys_mutex_t* mutex) {
    kesu_mutex_acquire(mutex->mut, KesuWaitForever);
}

void sys_mutex_unlock(sys_mutex_t* mutex) {
    kesu_mutex_release(mutex->mut);
}

void sys_mutex_free(sys_mutex_t* mutex) {
    kesu_mutex_free(mutex->mut);
    mutex->mut = nullptr;
}

err_t sys_mbox_new(sys_mbox_t* mbox, int size) {
    kesu_check(size > 0);
    mbox->mbx = kesu_message_queue_alloc(static_cast<uint32_t>(size), sizeof(void*));
    return ERR_OK;
}

void sys_mbox_free(sys_mbox_t* mbox) {
    kesu_message_queue_free(mbox->mbx);
    mbox->mbx = nullptr;
}

void sys_mbox_post(sys_mbox_t* mbox, void* msg) {
    kesu_message_queue_put(mbox->mbx, &msg, KesuWaitForever);
}

err_t sys_mbox_trypost(sys_mbox_t* mbox, void* msg) {
    return kesu_message_queue_put(mbox->mbx, &msg, 0) == KesuStatusOk ? ERR_OK : ERR_MEM;
}

err_t sys_mbox_trypost_fromisr(sys_mbox_t* mbox, void* msg) {
    return sys_mbox_trypost(mbox, msg);
}

u32_t sys_arch_mbox_fetch(sys_mbox_t* mbox, void** msg, u32_t timeout) {
    void* dummy = nullptr;
    if (msg == nullptr) {
        msg = &dummy;
    }
    if (timeout == 0) {
        kesu_check(kesu_message_queue_get(mbox->mbx, msg, KesuWaitForever) == KesuStatusOk);
        return 1;
    }
    const KesuStatus status = kesu_message_queue_get(mbox->mbx, msg, timeout);
    if (status == KesuStatusOk) {
        return 1;
    }
    if (status == KesuStatusErrorTimeout) {
        return SYS_ARCH_TIMEOUT;
    }
    kesu_crash("sys_arch_mbox_fetch: unexpected error");
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t* mbox, void** msg) {
    void* dummy = nullptr;
    if (msg == nullptr) {
        msg = &dummy;
    }
    return kesu_message_queue_get(mbox->mbx, msg, 0) == KesuStatusOk ? 0 : SYS_MBOX_EMPTY;
}

sys_thread_t sys_thread_new(const char* name, lwip_thread_fn thread, void* arg, int stacksize, int /*prio*/) {
    auto* wrapper = static_cast<ThreadWrapper*>(malloc(sizeof(ThreadWrapper)));
    wrapper->function = thread;
    wrapper->arg = arg;
    wrapper->thread = kesu_thread_alloc_ex(name, static_cast<uint32_t>(stacksize), &sys_thread_wrapper, wrapper);
    kesu_thread_start(wrapper->thread);
    return wrapper->thread;
}

// --- Platform hooks (arch/cc.h) ----------------------------------------------------

void wren_lwip_diag(const char* format, ...) {
    char line[128];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    KESU_LOG_D(kTag, "%s", line);
}

void wren_lwip_assert(const char* message, int line, const char* file) {
    KESU_LOG_E(kTag, "Assertion \"%s\" failed at %s:%d", message, file, line);
    kesu_crash("lwIP assertion");
}

void wren_lwip_assert_core_locked() {
    // Before tcpip_init there is no lock and no other thread in the stack.
    if (lock_tcpip_core.mut == nullptr) {
        return;
    }
    if (kesu_mutex_get_owner(lock_tcpip_core.mut) != kesu_thread_get_current_id()) {
        KESU_LOG_E(kTag, "Core used without its lock by %s", kesu_thread_get_name(kesu_thread_get_current_id()));
        kesu_crash("lwIP core not locked");
    }
}

uint32_t wren_lwip_rand() {
    uint32_t value = 0;
    kesu_hal_random_fill_buf(reinterpret_cast<uint8_t*>(&value), sizeof value);
    return value;
}

void* wren_lwip_malloc(size_t size) {
    return kesu_malloc(size);
}

void* wren_lwip_calloc(size_t count, size_t size) {
    return kesu_calloc(count, size);
}

void wren_lwip_free(void* pointer) {
    kesu_free(pointer);
}

}  // extern "C"
