#include "lib/kesu/core/record.h"

#include <cstring>

#include "lib/kesu/core/base.h"
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/event_flag.h"
#include "lib/kesu/core/mutex.h"

namespace {

constexpr uint32_t kPublishedBit = 1u << 0;

struct KesuRecordData {
    KesuEventFlag* flags;  // bit 0 once published; never cleared
    void* data;
    size_t holders_count;  // opens minus closes, waiters included
};

// A record of the dictionary. The system has about a dozen records, looked
// up a few times at start-up: a list kept in insertion order is as fast as a
// hash table would be here and has no table to size.
struct RecordEntry {
    const char* name;
    KesuRecordData data;
    RecordEntry* next;
};

struct KesuRecord {
    KesuMutex* mutex;
    RecordEntry* records;
};

KesuRecord* kesu_record = nullptr;

void kesu_record_lock() {
    kesu_check(kesu_mutex_acquire(kesu_record->mutex, KesuWaitForever) == KesuStatusOk);
}

void kesu_record_unlock() {
    kesu_check(kesu_mutex_release(kesu_record->mutex) == KesuStatusOk);
}

KesuRecordData* kesu_record_get(const char* name) {
    for (RecordEntry* entry = kesu_record->records; entry != nullptr; entry = entry->next) {
        if (strcmp(entry->name, name) == 0) {
            return &entry->data;
        }
    }
    return nullptr;
}

KesuRecordData* kesu_record_put(const char* name, KesuRecordData record_data) {
    auto* entry = static_cast<RecordEntry*>(malloc(sizeof(RecordEntry)));
    entry->name = name;
    entry->data = record_data;
    entry->next = kesu_record->records;
    kesu_record->records = entry;
    return &entry->data;
}

KesuRecordData* kesu_record_data_get_or_create(const char* name) {
    KesuRecordData* record = kesu_record_get(name);
    if (record == nullptr) {
        record = kesu_record_put(name, KesuRecordData{kesu_event_flag_alloc(), nullptr, 0});
    }
    return record;
}

void check_usable(const char* name) {
    kesu_check(kesu_record != nullptr);
    kesu_check(name != nullptr);
}

}  // namespace

void kesu_record_init() {
    kesu_check(kesu_record == nullptr);
    kesu_record = static_cast<KesuRecord*>(malloc(sizeof(KesuRecord)));
    kesu_record->mutex = kesu_mutex_alloc(KesuMutexTypeNormal);
    kesu_record->records = nullptr;
}

void kesu_record_create(const char* name, void* data) {
    check_usable(name);
    kesu_record_lock();
    KesuRecordData* record = kesu_record_data_get_or_create(name);
    kesu_check(record->data == nullptr);
    record->data = data;
    // Waiters block on the flag outside the registry lock; setting it wakes
    // them all, and because it is never cleared every later open passes.
    kesu_event_flag_set(record->flags, kPublishedBit);
    kesu_record_unlock();
}

void* kesu_record_open(const char* name) {
    check_usable(name);
    kesu_record_lock();
    KesuRecordData* record = kesu_record_data_get_or_create(name);
    record->holders_count++;
    kesu_record_unlock();

    // The record data is never freed or moved, so it may be read without the
    // lock once the flag says the object is there.
    const uint32_t flags =
        kesu_event_flag_wait(record->flags, kPublishedBit, KesuFlagWaitAny | KesuFlagNoClear, KesuWaitForever);
    kesu_check(flags == kPublishedBit);
    return record->data;
}

void kesu_record_close(const char* name) {
    check_usable(name);
    kesu_record_lock();
    KesuRecordData* record = kesu_record_get(name);
    kesu_check(record != nullptr);
    record->holders_count--;
    kesu_record_unlock();
}
