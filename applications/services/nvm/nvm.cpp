// The NVM service: the store's operations behind one mutex.
//
// The store calls nvm3_lockBegin and nvm3_lockEnd around each operation, so
// the mutex is held for exactly one store call at a time, however many
// threads call. It is a normal mutex (with priority inheritance): a store
// operation never calls back into this service. The operations below take
// no lock of their own.
#include "applications/services/nvm/nvm.h"

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/log.h"
#include "lib/kesu/core/mutex.h"
#include "lib/kesu/core/record.h"
#include "lib/nvm3/nvm3.h"

struct Nvm {
    KesuMutex* lock;
};

namespace {

constexpr const char* kTag = "Nvm";

Nvm nvm_instance = {nullptr};

}  // namespace

void nvm3_lockBegin(void) {
    kesu_check(nvm_instance.lock != nullptr);
    kesu_check(kesu_mutex_acquire(nvm_instance.lock, KesuWaitForever) == KesuStatusOk);
}

void nvm3_lockEnd(void) {
    kesu_check(kesu_mutex_release(nvm_instance.lock) == KesuStatusOk);
}

bool nvm_exists(Nvm* nvm, uint32_t key, size_t* length) {
    kesu_check(nvm != nullptr);
    uint32_t type = 0;
    size_t local = 0;
    return nvm3_getObjectInfo(nvm3_defaultHandle, key, &type, length != nullptr ? length : &local) == 0;
}

bool nvm_read(Nvm* nvm, uint32_t key, void* buffer, size_t length) {
    kesu_check(nvm != nullptr);
    kesu_check(buffer != nullptr);
    return nvm3_readData(nvm3_defaultHandle, key, buffer, length) == 0;
}

bool nvm_read_partial(Nvm* nvm, uint32_t key, void* buffer, size_t offset, size_t length) {
    kesu_check(nvm != nullptr);
    kesu_check(buffer != nullptr);
    return nvm3_readPartialData(nvm3_defaultHandle, key, buffer, offset, length) == 0;
}

bool nvm_write(Nvm* nvm, uint32_t key, const void* data, size_t length) {
    kesu_check(nvm != nullptr);
    kesu_check(data != nullptr);
    return nvm3_writeData(nvm3_defaultHandle, key, data, length) == 0;
}

bool nvm_read_counter(Nvm* nvm, uint32_t key, uint32_t* value) {
    kesu_check(nvm != nullptr);
    kesu_check(value != nullptr);
    return nvm3_readCounter(nvm3_defaultHandle, key, value) == 0;
}

bool nvm_write_counter(Nvm* nvm, uint32_t key, uint32_t value) {
    kesu_check(nvm != nullptr);
    return nvm3_writeCounter(nvm3_defaultHandle, key, value) == 0;
}

bool nvm_increment_counter(Nvm* nvm, uint32_t key, uint32_t* new_value) {
    kesu_check(nvm != nullptr);
    return nvm3_incrementCounter(nvm3_defaultHandle, key, new_value) == 0;
}

bool nvm_delete(Nvm* nvm, uint32_t key) {
    kesu_check(nvm != nullptr);
    return nvm3_deleteObject(nvm3_defaultHandle, key) == 0;
}

bool nvm_erase_all(Nvm* nvm) {
    kesu_check(nvm != nullptr);
    return nvm3_eraseAll(nvm3_defaultHandle) == 0;
}

void nvm_on_system_start() {
    // The store's flash is written through the NWP: it must run. The record
    // stays open for good.
    kesu_record_open("wifi");
    kesu_check(nvm_instance.lock == nullptr);
    nvm_instance.lock = kesu_mutex_alloc(KesuMutexTypeNormal);
    kesu_check(nvm3_initDefault() == 0);
    kesu_record_create("nvm", &nvm_instance);
    KESU_LOG_I(kTag, "Init OK");
}
