/* lwIP's configuration for the co-processor's own IPv6 node.
 *
 * IPv6 only (no IPv4, ARP or DHCP): ICMPv6, Neighbour Discovery with
 * address autoconfiguration, MLD, UDP, TCP and raw PCBs, IPv6 fragmentation
 * on the way out and none of the reassembly on the way in. The stack runs in
 * its own thread ("LwipWorker") with core locking: other threads call it
 * under the core lock, or hand it work through its mailbox. The netconn and
 * socket APIs are not built, so lwIP's own semaphores are not used either.
 *
 * Memory: the pools are lwIP's own static arrays; lwIP's heap
 * (mem_malloc: packet buffers of the RAM kind, ND queue entries) is the
 * firmware heap. Every figure below is a design decision of the system, not
 * a default: a change here changes how much traffic the node takes.
 *
 * Read by C and C++ code.
 */
#ifndef WREN_LWIPOPTS_H
#define WREN_LWIPOPTS_H

/* --- Operating system ----------------------------------------------------- */
#define NO_SYS 0
#define SYS_LIGHTWEIGHT_PROT 1
#define LWIP_TCPIP_CORE_LOCKING 1
#define LWIP_TCPIP_CORE_LOCKING_INPUT 0
#define LWIP_TIMERS 1
#define TCPIP_THREAD_NAME "LwipWorker"
#define TCPIP_THREAD_STACKSIZE 2048
#define TCPIP_THREAD_PRIO 16 /* not used: the kernel layer's threads start at normal priority */
#define TCPIP_MBOX_SIZE 6
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_NETIF_API 0
/* Every call into the stack's core must hold the core lock (or run on the
 * IP thread, which holds it while it works). */
#define LWIP_ASSERT_CORE_LOCKED() wren_lwip_assert_core_locked()

/* --- Memory ---------------------------------------------------------------- */
#define MEM_LIBC_MALLOC 1
#define mem_clib_malloc wren_lwip_malloc
#define mem_clib_calloc wren_lwip_calloc
#define mem_clib_free wren_lwip_free
/* The firmware heap returns 8-byte aligned blocks; pointers need 8 on the
 * 64-bit simulator host and 4 on the chip. */
#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 8
#define MEM_ALIGNMENT 8
#else
#define MEM_ALIGNMENT 4
#endif
#define MEMP_MEM_MALLOC 0

/* Pools */
#define PBUF_POOL_SIZE 64      /* packet buffers */
#define PBUF_POOL_BUFSIZE 1516 /* a 1500-byte payload behind its Ethernet header */
#define MEMP_NUM_PBUF 16       /* buffer headers (references to ROM or foreign data) */
#define MEMP_NUM_UDP_PCB 6
#define MEMP_NUM_TCP_PCB 5
#define MEMP_NUM_TCP_PCB_LISTEN 8
#define MEMP_NUM_RAW_PCB 4
#define MEMP_NUM_TCP_SEG 9
#define MEMP_NUM_FRAG_PBUF 15 /* fragments of outgoing IPv6 packets */
#define MEMP_NUM_REASSDATA 0  /* incoming fragmented packets are not reassembled */
#define MEMP_NUM_ND6_QUEUE 20 /* packets waiting for neighbour resolution */
#define MEMP_NUM_MLD6_GROUP 4
#define MEMP_NUM_TCPIP_MSG_API 8
#define MEMP_NUM_TCPIP_MSG_INPKT 8
#define MEMP_NUM_SYS_TIMEOUT 4

/* --- Protocols ------------------------------------------------------------- */
#define LWIP_IPV4 0
#define LWIP_ARP 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_ICMP 0
#define LWIP_DNS 0
#define LWIP_ETHERNET 1
#define LWIP_IPV6 1
#define LWIP_ICMP6 1
#define LWIP_IPV6_MLD 1
#define LWIP_IPV6_AUTOCONFIG 1
#define LWIP_IPV6_FRAG 1
#define LWIP_IPV6_REASS 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_TCP 1
#define TCP_MSS 1440 /* 1500 - 40 (IPv6) - 20 (TCP) */
#define TCP_SND_BUF (2 * TCP_MSS)
#define TCP_WND (4 * TCP_MSS)
#define ETH_PAD_SIZE 0

/* --- Interface ------------------------------------------------------------- */
#define LWIP_NETIF_STATUS_CALLBACK 1
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_NETIF_HOSTNAME 0

/* --- Randomness, statistics, checks ----------------------------------------- */
#define LWIP_RAND() wren_lwip_rand()
#define LWIP_STATS 1
#define LWIP_STATS_DISPLAY 0
#define MEM_STATS 1
#define MEMP_STATS 1
#define LINK_STATS 1
#define IP6_STATS 1
#define ICMP6_STATS 1
#define ND6_STATS 1
#define MLD6_STATS 1
#define UDP_STATS 0
#define TCP_STATS 0
#define SYS_STATS 0

#endif /* WREN_LWIPOPTS_H */
