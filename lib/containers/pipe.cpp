// Pipes over two stream buffers, two breakage semaphores and a mutex.
#include "lib/containers/pipe.h"

#include <atomic>

#include "lib/kesu/core/check.h"
#include "lib/kesu/core/mutex.h"
#include "lib/kesu/core/semaphore.h"
#include "lib/kesu/core/stream_buffer.h"
#include "lib/kesu/core/thread.h"

struct PipeShared {
    // Both hold one unit while both ends live; the first pipe_free takes
    // both. Alice's broken callback watches `instance_count`, Bob's watches
    // `bobs_instance_count`: an object has one Out subscriber at most.
    KesuSemaphore* instance_count;
    KesuSemaphore* bobs_instance_count;
    // Serialises the two pipe_free calls.
    KesuMutex* state_transition;
    std::atomic<bool> force_broken;
    int sides_alive;  // guarded by state_transition
};

struct PipeSide {
    PipeRole role;
    PipeShared* shared;
    KesuStreamBuffer* sending;
    KesuStreamBuffer* receiving;
    KesuEventLoop* event_loop;
    void* callback_context;
    PipeSideDataArrivedCallback on_data_arrived;
    PipeSideSpaceFreedCallback on_space_freed;
    PipeSideBrokenCallback on_pipe_broken;
    KesuWait state_check_period;
};

namespace {

// How long one blocking attempt waits before the pipe's state is looked at
// again: the bound on how long a peer's disappearance goes unnoticed.
constexpr KesuWait kStateCheckPeriod = 100;

PipeSide* side_alloc(PipeRole role, PipeShared* shared, KesuStreamBuffer* sending, KesuStreamBuffer* receiving) {
    auto* side = new (malloc(sizeof(PipeSide))) PipeSide{};
    side->role = role;
    side->shared = shared;
    side->sending = sending;
    side->receiving = receiving;
    side->state_check_period = kStateCheckPeriod;
    return side;
}

void side_free(PipeSide* side) {
    side->~PipeSide();
    free(side);
}

KesuSemaphore* own_instance_semaphore(PipeSide* pipe) {
    return pipe->role == PipeRoleAlice ? pipe->shared->instance_count : pipe->shared->bobs_instance_count;
}

void check_attached(PipeSide* pipe) {
    kesu_check(pipe != nullptr);
    kesu_check(pipe->event_loop != nullptr);
}

// A callback setter's flags: the direction is the pipe's to choose.
void check_event_flags(KesuEventLoopEvent event) {
    kesu_check((event & KesuEventLoopEventMask) == 0);
}

void unsubscribe_if_subscribed(PipeSide* pipe, KesuEventLoopObject* object) {
    if (kesu_event_loop_is_subscribed(pipe->event_loop, object)) {
        kesu_event_loop_unsubscribe(pipe->event_loop, object);
    }
}

void on_receiving_in(KesuEventLoopObject* /*object*/, void* context) {
    auto* pipe = static_cast<PipeSide*>(context);
    pipe->on_data_arrived(pipe, pipe->callback_context);
}

void on_sending_out(KesuEventLoopObject* /*object*/, void* context) {
    auto* pipe = static_cast<PipeSide*>(context);
    pipe->on_space_freed(pipe, pipe->callback_context);
}

void on_instance_out(KesuEventLoopObject* /*object*/, void* context) {
    auto* pipe = static_cast<PipeSide*>(context);
    pipe->on_pipe_broken(pipe, pipe->callback_context);
}

void stdout_write(const char* data, size_t size, void* context) {
    pipe_send(static_cast<PipeSide*>(context), data, size);
}

size_t stdin_read(char* buffer, size_t size, KesuWait /*timeout*/, void* context) {
    return pipe_receive(static_cast<PipeSide*>(context), buffer, size);
}

}  // namespace

PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob) {
    KesuStreamBuffer* alice_to_bob = kesu_stream_buffer_alloc(bob.capacity, bob.trigger_level);
    KesuStreamBuffer* bob_to_alice = kesu_stream_buffer_alloc(alice.capacity, alice.trigger_level);

    auto* shared = new (malloc(sizeof(PipeShared))) PipeShared{};
    shared->instance_count = kesu_semaphore_alloc(1, 1);
    shared->bobs_instance_count = kesu_semaphore_alloc(1, 1);
    shared->state_transition = kesu_mutex_alloc(KesuMutexTypeNormal);
    shared->force_broken.store(false, std::memory_order_release);
    shared->sides_alive = 2;

    return PipeSideBundle{
        .alices_side = side_alloc(PipeRoleAlice, shared, alice_to_bob, bob_to_alice),
        .bobs_side = side_alloc(PipeRoleBob, shared, bob_to_alice, alice_to_bob),
    };
}

PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level) {
    const PipeSideReceiveSettings settings = {.capacity = capacity, .trigger_level = trigger_level};
    return pipe_alloc_ex(settings, settings);
}

void pipe_free(PipeSide* pipe) {
    kesu_check(pipe != nullptr);
    // Its subscriptions would keep pointing at this end.
    kesu_check(pipe->event_loop == nullptr);
    PipeShared* shared = pipe->shared;

    kesu_check(kesu_mutex_acquire(shared->state_transition, KesuWaitForever) == KesuStatusOk);
    // The first free takes both units and the second finds them gone; that
    // is what the survivor's state and its broken callback observe.
    kesu_semaphore_acquire(shared->instance_count, 0);
    kesu_semaphore_acquire(shared->bobs_instance_count, 0);
    shared->sides_alive--;
    const bool last = shared->sides_alive == 0;
    kesu_check(kesu_mutex_release(shared->state_transition) == KesuStatusOk);

    if (!last) {
        // The buffers stay: the survivor may still read what was sent to it
        // and may still be blocked in a send or receive on them.
        side_free(pipe);
        return;
    }
    // The other end is gone, so nobody else can reach the shared parts any
    // more, and its owner detached it before freeing it: no loop subscribes
    // to the buffers or the semaphores.
    kesu_stream_buffer_free(pipe->sending);
    kesu_stream_buffer_free(pipe->receiving);
    kesu_semaphore_free(shared->instance_count);
    kesu_semaphore_free(shared->bobs_instance_count);
    kesu_mutex_free(shared->state_transition);
    shared->~PipeShared();
    free(shared);
    side_free(pipe);
}

PipeState pipe_state(PipeSide* pipe) {
    kesu_check(pipe != nullptr);
    if (pipe->shared->force_broken.load(std::memory_order_acquire)) {
        return PipeStateBroken;
    }
    return kesu_semaphore_get_count(pipe->shared->instance_count) == 1 ? PipeStateOpen : PipeStateBroken;
}

PipeRole pipe_role(PipeSide* pipe) {
    kesu_check(pipe != nullptr);
    return pipe->role;
}

void pipe_close(PipeSide* pipe) {
    kesu_check(pipe != nullptr);
    pipe->shared->force_broken.store(true, std::memory_order_release);
}

size_t pipe_send(PipeSide* pipe, const void* data, size_t length) {
    kesu_check(pipe != nullptr);
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    while (sent < length) {
        const size_t moved =
            kesu_stream_buffer_send(pipe->sending, bytes + sent, length - sent, pipe->state_check_period);
        sent += moved;
        // A full buffer and a live reader is only a wait; a full buffer and
        // no reader would be one for ever.
        if (moved == 0 && pipe_state(pipe) == PipeStateBroken) {
            break;
        }
    }
    return sent;
}

size_t pipe_receive(PipeSide* pipe, void* data, size_t length) {
    kesu_check(pipe != nullptr);
    auto* bytes = static_cast<uint8_t*>(data);
    size_t received = 0;
    while (received < length) {
        const size_t moved =
            kesu_stream_buffer_receive(pipe->receiving, bytes + received, length - received, pipe->state_check_period);
        received += moved;
        // Data sent before the peer left is still delivered: the state is
        // looked at only after an attempt found the buffer empty.
        if (moved == 0 && pipe_state(pipe) == PipeStateBroken) {
            break;
        }
    }
    return received;
}

size_t pipe_bytes_available(PipeSide* pipe) {
    kesu_check(pipe != nullptr);
    return kesu_stream_buffer_bytes_available(pipe->receiving);
}

size_t pipe_spaces_available(PipeSide* pipe) {
    kesu_check(pipe != nullptr);
    return kesu_stream_buffer_spaces_available(pipe->sending);
}

void pipe_install_as_stdio(PipeSide* pipe) {
    kesu_check(pipe != nullptr);
    kesu_thread_set_stdout_callback(stdout_write, pipe);
    kesu_thread_set_stdin_callback(stdin_read, pipe);
}

void pipe_attach_to_event_loop(PipeSide* pipe, KesuEventLoop* loop) {
    kesu_check(pipe != nullptr);
    kesu_check(loop != nullptr);
    kesu_check(pipe->event_loop == nullptr);
    pipe->event_loop = loop;
}

void pipe_detach_from_event_loop(PipeSide* pipe) {
    check_attached(pipe);
    unsubscribe_if_subscribed(pipe, pipe->receiving);
    unsubscribe_if_subscribed(pipe, pipe->sending);
    unsubscribe_if_subscribed(pipe, own_instance_semaphore(pipe));
    pipe->event_loop = nullptr;
}

void pipe_set_callback_context(PipeSide* pipe, void* context) {
    kesu_check(pipe != nullptr);
    pipe->callback_context = context;
}

void pipe_set_data_arrived_callback(PipeSide* pipe, PipeSideDataArrivedCallback callback, KesuEventLoopEvent event) {
    check_attached(pipe);
    check_event_flags(event);
    unsubscribe_if_subscribed(pipe, pipe->receiving);
    pipe->on_data_arrived = callback;
    if (callback != nullptr) {
        kesu_event_loop_subscribe_stream_buffer(pipe->event_loop, pipe->receiving, KesuEventLoopEventIn | event,
                                                on_receiving_in, pipe);
    }
}

void pipe_set_space_freed_callback(PipeSide* pipe, PipeSideSpaceFreedCallback callback, KesuEventLoopEvent event) {
    check_attached(pipe);
    check_event_flags(event);
    unsubscribe_if_subscribed(pipe, pipe->sending);
    pipe->on_space_freed = callback;
    if (callback != nullptr) {
        kesu_event_loop_subscribe_stream_buffer(pipe->event_loop, pipe->sending, KesuEventLoopEventOut | event,
                                                on_sending_out, pipe);
    }
}

void pipe_set_broken_callback(PipeSide* pipe, PipeSideBrokenCallback callback, KesuEventLoopEvent event) {
    check_attached(pipe);
    check_event_flags(event);
    KesuSemaphore* instance = own_instance_semaphore(pipe);
    unsubscribe_if_subscribed(pipe, instance);
    pipe->on_pipe_broken = callback;
    if (callback != nullptr) {
        kesu_event_loop_subscribe_semaphore(pipe->event_loop, instance, KesuEventLoopEventOut | event, on_instance_out,
                                            pipe);
    }
}
