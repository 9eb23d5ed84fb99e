/*
 * Keeps subscribers in a singly linked list of heap nodes guarded by one normal mutex. Subscribe
 * pushes a node at the head and returns the address of its embedded subscription, and unsubscribe
 * walks the list to unlink that exact node and frees it. Publish walks the list while holding the
 * lock and calls each callback in turn. Freeing the pubsub requires the list to be empty.
 */
#include "lib/kesu/core/pubsub.h"

#include "lib/kesu/core/base.h"
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/mutex.h"

namespace {

struct SubscriptionNode {
    KesuPubSubSubscription subscription;  // first: its address is the handle
    SubscriptionNode* next;
};

}  // namespace

struct KesuPubSub {
    SubscriptionNode* items;
    KesuMutex* mutex;
};

namespace {

void lock(KesuPubSub* pubsub) {
    kesu_check(kesu_mutex_acquire(pubsub->mutex, KesuWaitForever) == KesuStatusOk);
}

void unlock(KesuPubSub* pubsub) {
    kesu_check(kesu_mutex_release(pubsub->mutex) == KesuStatusOk);
}

}  // namespace

KesuPubSub* kesu_pubsub_alloc() {
    auto* pubsub = static_cast<KesuPubSub*>(malloc(sizeof(KesuPubSub)));
    pubsub->items = nullptr;
    pubsub->mutex = kesu_mutex_alloc(KesuMutexTypeNormal);
    return pubsub;
}

void kesu_pubsub_free(KesuPubSub* pubsub) {
    kesu_check(pubsub != nullptr);
    kesu_check(pubsub->items == nullptr);
    kesu_mutex_free(pubsub->mutex);
    free(pubsub);
}

KesuPubSubSubscription* kesu_pubsub_subscribe(KesuPubSub* pubsub, KesuPubSubCallback callback, void* context) {
    kesu_check(pubsub != nullptr);
    kesu_check(callback != nullptr);
    auto* node = static_cast<SubscriptionNode*>(malloc(sizeof(SubscriptionNode)));
    node->subscription.callback = callback;
    node->subscription.callback_context = context;
    lock(pubsub);
    node->next = pubsub->items;
    pubsub->items = node;
    unlock(pubsub);
    return &node->subscription;
}

void kesu_pubsub_unsubscribe(KesuPubSub* pubsub, KesuPubSubSubscription* subscription) {
    kesu_assert(pubsub != nullptr);
    kesu_assert(subscription != nullptr);
    lock(pubsub);
    SubscriptionNode* found = nullptr;
    // Walking the address of each link lets removal of the head and of an inner node share one
    // assignment.
    for (SubscriptionNode** link = &pubsub->items; *link != nullptr; link = &(*link)->next) {
        // Matching is by address, so only a handle returned by subscribe is ever found.
        if (&(*link)->subscription == subscription) {
            found = *link;
            *link = found->next;
            break;
        }
    }
    unlock(pubsub);
    kesu_check(found != nullptr);
    // The node is freed after unlocking, because once unlinked under the lock no publish can reach
    // it.
    free(found);
}

void kesu_pubsub_publish(KesuPubSub* pubsub, void* message) {
    kesu_check(pubsub != nullptr);
    lock(pubsub);
    for (SubscriptionNode* node = pubsub->items; node != nullptr; node = node->next) {
        node->subscription.callback(message, node->subscription.callback_context);
    }
    unlock(pubsub);
}
