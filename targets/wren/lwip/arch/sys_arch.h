/* lwIP's operating-system types on the kernel layer: a mutex, a mailbox
 * and a thread are the kernel layer's objects; lwIP's own semaphores are
 * not used by this build (core locking, no netconn or sockets). Read by C
 * and C++ code.
 */
#ifndef WREN_LWIP_ARCH_SYS_ARCH_H
#define WREN_LWIP_ARCH_SYS_ARCH_H

#include <stddef.h>

typedef struct KesuMutex KesuMutex;
typedef struct KesuMessageQueue KesuMessageQueue;
typedef struct KesuThread KesuThread;

typedef struct {
    KesuMutex* mut;
} sys_mutex_t;

typedef struct {
    KesuMessageQueue* mbx;
} sys_mbox_t;

/* Never created: lwIP's semaphores are not part of this build. */
typedef struct {
    void* unused;
} sys_sem_t;

typedef KesuThread* sys_thread_t;
typedef int sys_prot_t;

#define sys_mutex_valid(mutex) ((mutex)->mut != NULL)
#define sys_mutex_set_invalid(mutex) ((mutex)->mut = NULL)
#define sys_mbox_valid(mbox) ((mbox)->mbx != NULL)
#define sys_mbox_set_invalid(mbox) ((mbox)->mbx = NULL)
#define sys_sem_valid(sem) 0
#define sys_sem_set_invalid(sem) ((void)(sem))

#endif /* WREN_LWIP_ARCH_SYS_ARCH_H */
