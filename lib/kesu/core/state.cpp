#include "lib/kesu/core/state.h"

#include <cstring>

#include "lib/kesu/core/base.h"
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/mutex.h"
#include "lib/kesu/core/thread.h"

namespace {

constexpr uint32_t kStateLockLimitMs = 5000;

}  // namespace

struct KesuStateSub {
    KesuState* state;
    KesuStateCallback callback;
    void* context;
    KesuStateSub* next;  // subscription order
};

// The value follows the header in the same block, at the alignment the heap
// gives every block: the header is padded to a multiple of it (on the chip
// its three words would leave the value misaligned for 8-byte members).
struct alignas(8) KesuState {
    KesuMutex* mutex;
    KesuStateSub* sub_list;
    size_t item_size;
    // item_size bytes of value follow the header in the same block.
};

namespace {

unsigned char* item_of(KesuState* state) {
    static_assert(sizeof(KesuState) % 8 == 0, "the value must start suitably aligned");
    return reinterpret_cast<unsigned char*>(state + 1);
}

}  // namespace

namespace {

void kesu_state_lock(KesuState* state) {
    kesu_check(kesu_mutex_acquire(state->mutex, kStateLockLimitMs) == KesuStatusOk);
}

void kesu_state_unlock(KesuState* state) {
    kesu_check(kesu_mutex_release(state->mutex) == KesuStatusOk);
}

void kesu_state_notify(KesuState* state) {
    for (KesuStateSub* sub = state->sub_list; sub != nullptr; sub = sub->next) {
        sub->callback(item_of(state), sub->context);
    }
}

KesuStateSub* kesu_state_sub_alloc(KesuState* state, KesuStateCallback callback, void* context) {
    auto* sub = static_cast<KesuStateSub*>(malloc(sizeof(KesuStateSub)));
    sub->state = state;
    sub->callback = callback;
    sub->context = context;
    sub->next = nullptr;
    return sub;
}

}  // namespace

KesuState* kesu_state_alloc(size_t item_size) {
    kesu_check(item_size != 0);
    // One block: the allocation is zero-filled, which gives the zeroed value.
    auto* state = static_cast<KesuState*>(malloc(sizeof(KesuState) + item_size));
    state->mutex = kesu_mutex_alloc(KesuMutexTypeNormal);
    state->sub_list = nullptr;
    state->item_size = item_size;
    return state;
}

void kesu_state_free(KesuState* state) {
    kesu_check(state != nullptr);
    kesu_check(state->sub_list == nullptr);
    kesu_mutex_free(state->mutex);
    free(state);
}

void* kesu_state_acquire(KesuState* state) {
    kesu_check(state != nullptr);
    kesu_state_lock(state);
    return item_of(state);
}

void kesu_state_release(KesuState* state) {
    kesu_check(state != nullptr);
    // Only the holder may publish: another thread's release would show the
    // subscribers a value the holder is still writing.
    kesu_check(kesu_mutex_get_owner(state->mutex) == kesu_thread_get_current_id());
    kesu_state_notify(state);
    kesu_state_unlock(state);
}

void kesu_state_get(KesuState* state, void* item_out) {
    kesu_check(state != nullptr);
    kesu_check(item_out != nullptr);
    kesu_state_lock(state);
    memcpy(item_out, item_of(state), state->item_size);
    kesu_state_unlock(state);
}

KesuStateSub* kesu_state_subscribe(KesuState* state, KesuStateCallback callback, void* context) {
    kesu_check(state != nullptr);
    kesu_check(callback != nullptr);
    KesuStateSub* sub = kesu_state_sub_alloc(state, callback, context);
    kesu_state_lock(state);
    KesuStateSub** tail = &state->sub_list;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = sub;
    callback(item_of(state), context);
    kesu_state_unlock(state);
    return sub;
}

void kesu_state_unsubscribe(KesuStateSub* sub) {
    kesu_check(sub != nullptr);
    KesuState* state = sub->state;
    kesu_state_lock(state);
    KesuStateSub** link = &state->sub_list;
    while (*link != nullptr && *link != sub) {
        link = &(*link)->next;
    }
    kesu_check(*link == sub);
    *link = sub->next;
    kesu_state_unlock(state);
    free(sub);
}
