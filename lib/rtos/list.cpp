// Doubly linked lists of tasks: the ready, delayed and waiting lists are all
// made of these. Callers hold the kernel lock.
#include "lib/rtos/kernel_internal.h"

namespace rtos::detail {

void list_insert_end(List* list, ListItem* item) {
    RTOS_ASSERT(item->owner == nullptr && "list item inserted twice");
    item->owner = list;
    item->next = nullptr;
    item->prev = list->tail;
    if (list->tail != nullptr) {
        list->tail->next = item;
    } else {
        list->head = item;
    }
    list->tail = item;
    ++list->count;
}

void list_insert_ordered(List* list, ListItem* item) {
    RTOS_ASSERT(item->owner == nullptr && "list item inserted twice");
    // Walk from the tail: a new wake-up time or waiter is usually the latest,
    // so the common case is found at once, and stopping at the first key not
    // above ours keeps equal keys in arrival order.
    ListItem* before = list->tail;
    while (before != nullptr && before->key > item->key) {
        before = before->prev;
    }
    item->owner = list;
    item->prev = before;
    if (before == nullptr) {
        item->next = list->head;
        list->head = item;
    } else {
        item->next = before->next;
        before->next = item;
    }
    if (item->next != nullptr) {
        item->next->prev = item;
    } else {
        list->tail = item;
    }
    ++list->count;
}

void list_remove(ListItem* item) {
    List* list = item->owner;
    RTOS_ASSERT(list != nullptr && "list item removed from no list");
    if (item->prev != nullptr) {
        item->prev->next = item->next;
    } else {
        list->head = item->next;
    }
    if (item->next != nullptr) {
        item->next->prev = item->prev;
    } else {
        list->tail = item->prev;
    }
    item->next = nullptr;
    item->prev = nullptr;
    item->owner = nullptr;
    --list->count;
}

}  // namespace rtos::detail
