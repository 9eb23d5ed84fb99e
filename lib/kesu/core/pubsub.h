// Publish/subscribe: a list of callbacks to which a publisher hands a
// message pointer.
//
// Callbacks run in the publisher's thread with the pubsub's mutex held; the
// mutex is not recursive, so a callback must not subscribe to, unsubscribe
// from or publish on the same pubsub. Thread context only.
#pragma once

typedef void (*KesuPubSubCallback)(const void* message, void* context);

typedef struct KesuPubSub KesuPubSub;

typedef struct {
    KesuPubSubCallback callback;
    void* callback_context;
} KesuPubSubSubscription;

KesuPubSub* kesu_pubsub_alloc();
// All subscriptions must have been removed.
void kesu_pubsub_free(KesuPubSub* pubsub);
// The newest subscriber is called first. Returns the handle to unsubscribe
// with.
KesuPubSubSubscription* kesu_pubsub_subscribe(KesuPubSub* pubsub, KesuPubSubCallback callback, void* context);
// A subscription that is not in the list (one already removed) is a check
// failure.
void kesu_pubsub_unsubscribe(KesuPubSub* pubsub, KesuPubSubSubscription* subscription);
// Calls every subscriber with `message`.
void kesu_pubsub_publish(KesuPubSub* pubsub, void* message);
