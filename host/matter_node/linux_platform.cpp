// Linux platform of the Matter core (see linux_platform.h).
#include "host/matter_node/linux_platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "mbedtls/platform.h"
#include "mbedtls/threading.h"
#include "mbedtls_wren.h"

using namespace chip;

namespace matter_node {
namespace {

// ---- counted heap ----

std::atomic<size_t> gCurrent{0};
std::atomic<size_t> gPeak{0};
std::atomic<size_t> gAllocations{0};
constexpr size_t kHeader = 16;  // keeps the caller's block 16-byte aligned

// Allocates the requested size plus the header, stores the size in the header's first bytes and
// returns the address just past the header. For example, a 40-byte request takes 56 bytes from
// malloc and adds 40 to gCurrent.
void* CountedAlloc(size_t size, bool zero) {
    auto* p = static_cast<uint8_t*>(zero ? std::calloc(1, size + kHeader) : std::malloc(size + kHeader));
    if (p == nullptr) {
        return nullptr;
    }
    // Keeping the size in the block lets CountedFree subtract the exact amount without the caller
    // passing it back.
    std::memcpy(p, &size, sizeof(size));
    // fetch_add returns the old total, so adding size again gives the total that includes this
    // block.
    const size_t now = gCurrent.fetch_add(size) + size;
    // compare_exchange_weak reloads peak when it fails, so the loop ends once this thread stores
    // now or another thread has stored a peak at least as large.
    size_t peak = gPeak.load();
    while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
    }
    // A running count of successful allocations; frees never lower it, so it is not the number of
    // live blocks.
    gAllocations++;
    // The pointer handed out must only come back through CountedFree (MemoryFree or the mbedtls
    // free hook), because the real block starts kHeader bytes earlier.
    return p + kHeader;
}

// Ignores null like free; otherwise steps back over the header to read the size recorded at
// allocation.
void CountedFree(void* ptr) {
    if (ptr == nullptr) {
        return;
    }
    auto* p = static_cast<uint8_t*>(ptr) - kHeader;
    size_t size = 0;
    std::memcpy(&size, p, sizeof(size));
    gCurrent -= size;
    std::free(p);
}

// Rejects element counts whose product would overflow size_t and returns null as calloc does, e.g.
// n = SIZE_MAX / 2 + 1 with size 2. A size of 0 skips the check and allocates just the header.
void* MbedCalloc(size_t n, size_t size) {
    if (size != 0 && n > SIZE_MAX / size) {
        return nullptr;
    }
    return CountedAlloc(n * size, /*zero=*/true);
}

// Each mbedtls mutex owns a heap-allocated pthread mutex through its handle. is_valid lets
// MutexFree destroy it only once and makes lock and unlock refuse a mutex that was never set up or
// is already freed.
void MutexInit(mbedtls_threading_mutex_t* m) {
    auto* mu = new pthread_mutex_t;
    pthread_mutex_init(mu, nullptr);
    m->handle = mu;
    m->is_valid = 1;
}
void MutexFree(mbedtls_threading_mutex_t* m) {
    if (m->is_valid) {
        pthread_mutex_destroy(static_cast<pthread_mutex_t*>(m->handle));
        delete static_cast<pthread_mutex_t*>(m->handle);
        m->is_valid = 0;
    }
}
// Returns 0 on success; an invalid handle and a pthread failure both give
// MBEDTLS_ERR_THREADING_MUTEX_ERROR.
int MutexLock(mbedtls_threading_mutex_t* m) {
    return m->is_valid && pthread_mutex_lock(static_cast<pthread_mutex_t*>(m->handle)) == 0
               ? 0
               : MBEDTLS_ERR_THREADING_MUTEX_ERROR;
}
int MutexUnlock(mbedtls_threading_mutex_t* m) {
    return m->is_valid && pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m->handle)) == 0
               ? 0
               : MBEDTLS_ERR_THREADING_MUTEX_ERROR;
}
// Sends mbedtls random requests to DRBG_get_bytes and ignores the context. A len of 0 is refused
// there as an invalid argument, so it yields -1.
int MbedRandom(void*, unsigned char* out, size_t len) {
    return Crypto::DRBG_get_bytes(out, len).IsSuccess() ? 0 : -1;
}

// A relative path, so it resolves against the process's working directory. KeyPath reads it on
// every call, so SetStorageDirectory has to come before InitChipStack creates the directory and
// before any key is used.
std::string gStorageDir = "matter-node-storage";

// ---- system layer ----

class LayerImpl : public System::Layer {
public:
    // A second Init without a Shutdown in between fails with CHIP_ERROR_INCORRECT_STATE.
    CHIP_ERROR Init() override {
        VerifyOrReturnError(!mInitialized, CHIP_ERROR_INCORRECT_STATE);
        mInitialized = true;
        return CHIP_NO_ERROR;
    }
    // Drops pending timers but leaves items already queued by ScheduleWork in mWork.
    void Shutdown() override {
        mInitialized = false;
        mTimers.clear();
    }
    bool IsInitialized() const override {
        return mInitialized;
    }
    // The (cb, ctx) pair identifies a timer, so starting it again replaces the old deadline.
    // Deadlines are absolute milliseconds on the monotonic clock.
    CHIP_ERROR StartTimer(System::Clock::Timeout delay, System::TimerCompleteCallback cb, void* ctx) override {
        VerifyOrReturnError(mInitialized, CHIP_ERROR_INCORRECT_STATE);
        CancelTimer(cb, ctx);
        mTimers.push_back(Timer{Now() + delay.count(), cb, ctx});
        return CHIP_NO_ERROR;
    }
    // Only ever moves a deadline later. For example, with 300 ms left, a delay of 500 restarts the
    // timer at 500, while a delay of 200 leaves it alone. An absent timer reports 0 remaining, so
    // it gets started.
    CHIP_ERROR ExtendTimerTo(System::Clock::Timeout delay, System::TimerCompleteCallback cb, void* ctx) override {
        VerifyOrReturnError(delay.count() > 0, CHIP_ERROR_INVALID_ARGUMENT);
        if (GetRemainingTime(cb, ctx) < delay) {
            return StartTimer(delay, cb, ctx);
        }
        return CHIP_NO_ERROR;
    }
    // A timer whose deadline has passed but which has not run yet reports 0 remaining, so it
    // counts as inactive.
    bool IsTimerActive(System::TimerCompleteCallback cb, void* ctx) override {
        return GetRemainingTime(cb, ctx).count() > 0;
    }
    System::Clock::Timeout GetRemainingTime(System::TimerCompleteCallback cb, void* ctx) override {
        for (const auto& t : mTimers) {
            if (t.cb == cb && t.ctx == ctx) {
                const uint64_t now = Now();
                return System::Clock::Milliseconds32(uint32_t(t.deadline > now ? t.deadline - now : 0));
            }
        }
        return System::Clock::Milliseconds32(0);
    }
    // Removes only the first match; StartTimer keeps at most one entry per pair. Work queued by
    // ScheduleWork is not reached here.
    void CancelTimer(System::TimerCompleteCallback cb, void* ctx) override {
        for (auto it = mTimers.begin(); it != mTimers.end(); ++it) {
            if (it->cb == cb && it->ctx == ctx) {
                mTimers.erase(it);
                return;
            }
        }
    }
    // Work items run on the next HandleExpired pass, in the order they were queued; their deadline
    // field is unused.
    CHIP_ERROR ScheduleWork(System::TimerCompleteCallback cb, void* ctx) override {
        VerifyOrReturnError(mInitialized, CHIP_ERROR_INCORRECT_STATE);
        mWork.push_back(Timer{0, cb, ctx});
        return CHIP_NO_ERROR;
    }

    // Milliseconds until the next timer or work item; -1 when none.
    int NextTimeoutMs() const {
        // Pending work means poll must not block.
        if (!mWork.empty()) {
            return 0;
        }
        if (mTimers.empty()) {
            return -1;
        }
        uint64_t earliest = UINT64_MAX;
        for (const auto& t : mTimers) {
            earliest = std::min(earliest, t.deadline);
        }
        const uint64_t now = Now();
        // The cap makes poll wake at least once a minute and keeps the value within int. For
        // example, earliest 1000500 with now 1000000 gives 500.
        return earliest <= now ? 0 : int(std::min<uint64_t>(earliest - now, 60000));
    }

    // Runs due work and timers, a bounded number per pass.
    void HandleExpired() {
        // Swapping first means work scheduled by these callbacks lands in a fresh mWork and waits
        // for the next pass, so work that reschedules itself cannot keep this loop running.
        std::deque<Timer> work;
        work.swap(mWork);
        for (auto& w : work) {
            w.cb(this, w.ctx);
        }
        // Runs at most 32 timers per call. Each round rescans for the earliest due deadline, so
        // timers fire in deadline order. Any that are still due are left for the next loop
        // iteration, where NextTimeoutMs returns 0.
        for (int i = 0; i < 32; i++) {
            const uint64_t now = Now();
            auto due = mTimers.end();
            for (auto it = mTimers.begin(); it != mTimers.end(); ++it) {
                if (it->deadline <= now && (due == mTimers.end() || it->deadline < due->deadline)) {
                    due = it;
                }
            }
            if (due == mTimers.end()) {
                return;
            }
            // The entry is copied and erased before the callback runs, so the callback can restart
            // or cancel the same timer.
            const Timer t = *due;
            mTimers.erase(due);
            t.cb(this, t.ctx);
        }
    }

    // Uses the CLOCK_MONOTONIC clock defined below, so changes to the wall clock do not move
    // deadlines.
    static uint64_t Now() {
        return System::Clock::GetMonotonicMilliseconds64().count();
    }

private:
    struct Timer {
        uint64_t deadline;
        System::TimerCompleteCallback cb;
        void* ctx;
    };
    bool mInitialized = false;
    std::vector<Timer> mTimers;
    std::deque<Timer> mWork;
};

LayerImpl gLayer;

// ---- UDP ----

class UdpEndPointImpl;
// The live end points that RunEventLoop polls; NewEndPoint adds to it and Free removes from it.
std::vector<UdpEndPointImpl*> gEndPoints;

class UdpEndPointImpl : public Inet::UDPEndPoint {
public:
    ~UdpEndPointImpl() override {
        if (mFd >= 0) {
            close(mFd);
        }
    }
    // Opens one IPv6-only datagram socket. It is nonblocking so HandleReadable can drain it until
    // recvmsg fails. IPV6_RECVPKTINFO makes each received datagram carry its destination address
    // and arrival interface.
    CHIP_ERROR Bind(uint16_t port, Inet::InterfaceId interface) override {
        mFd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        VerifyOrReturnError(mFd >= 0, ChipError::FromOs(errno));
        int one = 1;
        setsockopt(mFd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        setsockopt(mFd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof(one));
        if (port == 5353) {
            // mDNS shares its port with any other responder on the host.
            setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            setsockopt(mFd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
            // Multicast from this socket goes out with hop limit 255 instead of the kernel default
            // of 1.
            int hops = 255;
            setsockopt(mFd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops));
        }
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_any;
        a.sin6_scope_id = interface;
        if (bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            return ChipError::FromOs(errno);
        }
        socklen_t len = sizeof(a);
        // Reads back the port the kernel chose when port is 0, so GetBoundPort reports the real
        // one.
        getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &len);
        mPort = ntohs(a.sin6_port);
        return CHIP_NO_ERROR;
    }
    // Only records the callback. Datagrams read while it is null are dropped in HandleReadable.
    CHIP_ERROR Listen(Inet::OnUDPMessageReceived onReceived, void* appState) override {
        mOnReceived = onReceived;
        mAppState = appState;
        return CHIP_NO_ERROR;
    }
    // Uses mFd, so it only works after Bind.
    CHIP_ERROR JoinMulticastGroup(Inet::InterfaceId interface, const Inet::IPAddress& group) override {
        ipv6_mreq m{};
        std::memcpy(&m.ipv6mr_multiaddr, group.bytes, 16);
        m.ipv6mr_interface = interface;
        return setsockopt(mFd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof(m)) == 0 ? CHIP_NO_ERROR
                                                                                  : ChipError::FromOs(errno);
    }
    // Link-local and multicast destinations get the interface as scope id. When an interface is
    // named, an IPV6_PKTINFO control message with that index selects the outgoing interface, and
    // its zeroed source address lets the kernel pick the source.
    CHIP_ERROR SendTo(const Inet::IPAddress& address, uint16_t port, Inet::InterfaceId interface, const uint8_t* data,
                      size_t length) override {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(port);
        std::memcpy(&to.sin6_addr, address.bytes, 16);
        if (address.IsLinkLocal() || address.IsMulticast()) {
            to.sin6_scope_id = interface;
        }
        iovec iov{const_cast<uint8_t*>(data), length};
        // Room for exactly one pktinfo control header, aligned as cmsghdr requires.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
        msghdr msg{};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof(to);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (interface != Inet::kAnyInterface) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = IPPROTO_IPV6;
            c->cmsg_type = IPV6_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
            in6_pktinfo pi{};
            pi.ipi6_ifindex = interface;
            std::memcpy(CMSG_DATA(c), &pi, sizeof(pi));
        }
        // The socket is nonblocking, so a full send buffer returns EAGAIN as an OS error instead
        // of waiting.
        return sendmsg(mFd, &msg, 0) >= 0 ? CHIP_NO_ERROR : ChipError::FromOs(errno);
    }
    uint16_t GetBoundPort() const override {
        return mPort;
    }
    // Unregisters the end point and deletes it, so the caller must not touch the pointer
    // afterwards. RunEventLoop looks end points up again by descriptor for this reason.
    void Free() override {
        for (auto it = gEndPoints.begin(); it != gEndPoints.end(); ++it) {
            if (*it == this) {
                gEndPoints.erase(it);
                break;
            }
        }
        delete this;
    }

    int Fd() const {
        return mFd;
    }

    // Reads every datagram waiting on the socket.
    void HandleReadable() {
        uint8_t buf[1500];
        // Reads at most 64 datagrams per readable event. The rest stay queued in the kernel, and
        // the next poll reports the socket readable again.
        for (int i = 0; i < 64; i++) {
            sockaddr_in6 from{};
            iovec iov{buf, sizeof(buf)};
            alignas(cmsghdr) char control[256];
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof(from);
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            const ssize_t n = recvmsg(mFd, &msg, 0);
            // EAGAIN on the empty socket ends the drain; any other error ends it too.
            if (n < 0) {
                return;
            }
            if (msg.msg_flags & MSG_TRUNC) {
                continue;  // larger than any Matter or mDNS message we accept
            }
            Inet::IPPacketInfo info;
            std::memcpy(info.SrcAddress.bytes, &from.sin6_addr, 16);
            info.SrcPort = ntohs(from.sin6_port);
            info.DestPort = mPort;
            // The sender's scope id is only a fallback for the interface when no pktinfo arrives.
            info.Interface = from.sin6_scope_id;
            // The pktinfo message supplies the destination address, such as a multicast group for
            // mDNS, and overrides the interface with the one the packet arrived on.
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                    in6_pktinfo pi;
                    std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
                    std::memcpy(info.DestAddress.bytes, &pi.ipi6_addr, 16);
                    info.Interface = pi.ipi6_ifindex;
                }
            }
            if (mOnReceived != nullptr) {
                mOnReceived(this, buf, size_t(n), info, mAppState);
            }
        }
    }

private:
    int mFd = -1;
    uint16_t mPort = 0;
    Inet::OnUDPMessageReceived mOnReceived = nullptr;
    void* mAppState = nullptr;
};

class EndPointManagerImpl : public Inet::EndPointManager {
public:
    // The new end point has no socket until Bind. Its descriptor of -1 is still added to the poll
    // set, and poll ignores negative descriptors.
    CHIP_ERROR NewEndPoint(Inet::UDPEndPoint** endPoint) override {
        auto* e = new UdpEndPointImpl();
        gEndPoints.push_back(e);
        *endPoint = e;
        return CHIP_NO_ERROR;
    }
    // Lists the IPv6 addresses of interfaces that are up and not loopback, up to max of them, or
    // none when getifaddrs fails. Each address is its own entry, so an interface with two
    // addresses appears twice.
    size_t GetInterfaceAddresses(Inet::InterfaceAddress* out, size_t max) override {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) {
            return 0;
        }
        size_t n = 0;
        for (ifaddrs* i = list; i != nullptr && n < max; i = i->ifa_next) {
            if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6 || (i->ifa_flags & IFF_LOOPBACK) ||
                !(i->ifa_flags & IFF_UP)) {
                continue;
            }
            const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            out[n].interface = if_nametoindex(i->ifa_name);
            std::memcpy(out[n].address.bytes, &a->sin6_addr, 16);
            n++;
        }
        freeifaddrs(list);
        return n;
    }
};

EndPointManagerImpl gEndPointManager;

// ---- platform manager ----

class PlatformManagerImpl : public DeviceLayer::PlatformManager {
public:
    // Returns early after the first success. The eventfd is the wake channel that RunEventLoop
    // polls. mkdir errors are ignored, including the directory already existing.
    CHIP_ERROR InitChipStack() override {
        if (mInitialized) {
            return CHIP_NO_ERROR;
        }
        mWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        VerifyOrReturnError(mWakeFd >= 0, ChipError::FromOs(errno));
        ReturnErrorOnFailure(gLayer.Init());
        mkdir(gStorageDir.c_str(), 0700);
        mInitialized = true;
        return CHIP_NO_ERROR;
    }
    // Records the owning thread for IsChipStackLockedByCurrentThread. UnlockChipStack clears it
    // before releasing the lock, so the next owner never sees a stale id.
    void LockChipStack() override {
        mLock.lock();
        mOwner = std::this_thread::get_id();
    }
    void UnlockChipStack() override {
        mOwner = std::thread::id();
        mLock.unlock();
    }
    bool IsChipStackLockedByCurrentThread() const override {
        return mOwner == std::this_thread::get_id();
    }
    // Callable from any thread: the event is copied into the queue under mQueueLock and the loop
    // is woken. The queue holds at most 64 events, and further posts are refused until the loop
    // drains it.
    CHIP_ERROR PostEvent(const DeviceLayer::ChipDeviceEvent* event) override {
        VerifyOrReturnError(mInitialized, CHIP_ERROR_INCORRECT_STATE);
        {
            std::lock_guard<std::mutex> g(mQueueLock);
            if (mQueue.size() >= 64) {
                ChipLogError(DeviceLayer, "Failed to post event to CHIP Platform event queue");
                return ChipError::FromOs(-3);
            }
            mQueue.push_back(*event);
        }
        Wake();
        return CHIP_NO_ERROR;
    }
    // Holds the stack lock everywhere except inside poll, so other threads can lock the stack and
    // call into the core while the loop waits. The poll set is rebuilt each iteration because end
    // points come and go.
    void RunEventLoop() override {
        LockChipStack();
        mRunning = true;
        // Ends on StopEventLoop or on RequestStop.
        while (mRunning && !gStopRequested) {
            std::vector<pollfd> fds;
            fds.push_back(pollfd{mWakeFd, POLLIN, 0});
            for (auto* e : gEndPoints) {
                fds.push_back(pollfd{e->Fd(), POLLIN, 0});
            }
            // -1 blocks poll until a socket is readable or Wake writes the eventfd.
            int timeout = gLayer.NextTimeoutMs();
            {
                std::lock_guard<std::mutex> g(mQueueLock);
                // Events already queued make poll return at once. Events posted after this check
                // still write the eventfd, so poll cannot sleep through them.
                if (!mQueue.empty()) {
                    timeout = 0;
                }
            }
            UnlockChipStack();
            poll(fds.data(), fds.size(), timeout);
            LockChipStack();
            if (fds[0].revents & POLLIN) {
                // Reading the eventfd resets its counter to zero, so any number of Wake calls
                // collapse into one wakeup and the next poll can block again.
                uint64_t v;
                (void)!read(mWakeFd, &v, sizeof(v));
            }
            DrainEvents();
            // Sockets by descriptor: a callback may free an end point.
            for (size_t i = 1; i < fds.size(); i++) {
                if (!(fds[i].revents & POLLIN)) {
                    continue;
                }
                // If an earlier callback in this pass freed an end point, its descriptor is no
                // longer found here and the entry is skipped.
                for (auto* e : gEndPoints) {
                    if (e->Fd() == fds[i].fd) {
                        e->HandleReadable();
                        break;
                    }
                }
            }
            // Timers run after the sockets, and events are drained once more because timer
            // callbacks may have posted some.
            gLayer.HandleExpired();
            DrainEvents();
        }
        mRunning = false;
        UnlockChipStack();
    }
    // Wake unblocks poll so the loop sees the cleared flag at the top of its next iteration.
    void StopEventLoop() override {
        mRunning = false;
        Wake();
    }
    // Adds 1 to the eventfd counter; does nothing before InitChipStack has created it.
    void Wake() {
        if (mWakeFd >= 0) {
            const uint64_t one = 1;
            (void)!write(mWakeFd, &one, sizeof(one));
        }
    }
    // Never cleared in this file, so after RequestStop any later RunEventLoop returns at once.
    static inline std::atomic<bool> gStopRequested{false};

private:
    // Handles at most 64 events per call. Each event is popped under the lock, and the lock is
    // released during DispatchEvent so handlers can call PostEvent without deadlock.
    void DrainEvents() {
        for (int i = 0; i < 64; i++) {
            DeviceLayer::ChipDeviceEvent e;
            {
                std::lock_guard<std::mutex> g(mQueueLock);
                if (mQueue.empty()) {
                    return;
                }
                e = mQueue.front();
                mQueue.pop_front();
            }
            DispatchEvent(&e);
        }
    }

    bool mInitialized = false;
    bool mRunning = false;
    int mWakeFd = -1;
    std::mutex mLock;
    std::thread::id mOwner;
    std::mutex mQueueLock;
    std::deque<DeviceLayer::ChipDeviceEvent> mQueue;
};

PlatformManagerImpl gPlatform;

// ---- storage ----

std::string KeyPath(const char* key) {
    // Hex-encodes every byte of the key so that any key, including one with '/', becomes one flat
    // file name. For example, "cfg/reg" becomes "6366672f726567".
    static const char kHex[] = "0123456789abcdef";
    std::string name;
    for (const char* p = key; *p != '\0'; p++) {
        name += kHex[uint8_t(*p) >> 4];
        name += kHex[uint8_t(*p) & 0xF];
    }
    return gStorageDir + "/" + name;
}

class KvsImpl : public DeviceLayer::PersistedStorage::KeyValueStoreManager {
public:
    // Reads the whole file, then copies up to value_size bytes starting at offset_bytes. If more
    // data remains, it still fills value and read_bytes_size but returns BUFFER_TOO_SMALL. For
    // example, a 10-byte value read at offset 2 into 4 bytes copies bytes 2 to 5 and reports 4. An
    // offset equal to the size copies nothing and succeeds.
    CHIP_ERROR _Get(const char* key, void* value, size_t value_size, size_t* read_bytes_size,
                    size_t offset_bytes) override {
        VerifyOrReturnError(key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
        FILE* f = std::fopen(KeyPath(key).c_str(), "rb");
        if (f == nullptr) {
            return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
        }
        std::vector<uint8_t> data;
        uint8_t buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
            data.insert(data.end(), buf, buf + n);
        }
        std::fclose(f);
        if (offset_bytes > data.size()) {
            return CHIP_ERROR_INVALID_ARGUMENT;
        }
        const size_t available = data.size() - offset_bytes;
        const size_t copy = std::min(available, value_size);
        if (copy > 0) {
            std::memcpy(value, data.data() + offset_bytes, copy);
        }
        if (read_bytes_size != nullptr) {
            *read_bytes_size = copy;
        }
        return available > value_size ? CHIP_ERROR_BUFFER_TOO_SMALL : CHIP_NO_ERROR;
    }
    // Writes to the key's ".tmp" file, flushes and fsyncs it, then renames it over the real file,
    // so a reader sees either the old value or the complete new one. On any failure the temporary
    // file is removed and the old value stays.
    CHIP_ERROR _Put(const char* key, const void* value, size_t value_size) override {
        VerifyOrReturnError(key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
        const std::string path = KeyPath(key);
        const std::string tmp = path + ".tmp";
        // Owner-only: the values include the operational private keys.
        const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
        if (f == nullptr && fd >= 0) {
            close(fd);
        }
        VerifyOrReturnError(f != nullptr, CHIP_ERROR_PERSISTED_STORAGE_FAILED);
        // A zero-length value skips fwrite, leaving an empty file that still counts as a present
        // key.
        const bool ok = (value_size == 0 || std::fwrite(value, 1, value_size, f) == value_size) &&
                        std::fflush(f) == 0 && fsync(fileno(f)) == 0;
        std::fclose(f);
        if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
            std::remove(tmp.c_str());
            return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
        }
        return CHIP_NO_ERROR;
    }
    // A missing key maps to VALUE_NOT_FOUND; any other removal failure maps to
    // PERSISTED_STORAGE_FAILED.
    CHIP_ERROR _Delete(const char* key) override {
        VerifyOrReturnError(key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
        if (std::remove(KeyPath(key).c_str()) != 0) {
            return errno == ENOENT ? CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND : CHIP_ERROR_PERSISTED_STORAGE_FAILED;
        }
        return CHIP_NO_ERROR;
    }
};

KvsImpl gKvs;

// ---- configuration, diagnostics, connectivity ----

class ConfigurationManagerImpl : public DeviceLayer::ConfigurationManager {
public:
    CHIP_ERROR GetSoftwareVersion(uint32_t& v) override {
        v = 1;
        return CHIP_NO_ERROR;
    }
    // Needs room for "1.0" and its terminator.
    CHIP_ERROR GetSoftwareVersionString(char* buf, size_t size) override {
        VerifyOrReturnError(size >= 4, CHIP_ERROR_BUFFER_TOO_SMALL);
        std::memcpy(buf, "1.0", 4);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetUniqueId(char* buf, size_t size) override {
        // Generated once and kept: 64 random bits as hexadecimal.
        size_t n = 0;
        // Reads at most size - 1 bytes so the terminator fits. A stored value only counts when
        // exactly 16 bytes come back; otherwise a new id is made and stored over it.
        if (gKvs._Get("cfg/uid", buf, size - 1, &n, 0).IsSuccess() && n == 16) {
            buf[n] = '\0';
            return CHIP_NO_ERROR;
        }
        VerifyOrReturnError(size >= 17, CHIP_ERROR_BUFFER_TOO_SMALL);
        uint8_t rnd[8];
        ReturnErrorOnFailure(Crypto::DRBG_get_bytes(rnd, sizeof(rnd)));
        static const char kHex[] = "0123456789ABCDEF";
        for (int i = 0; i < 8; i++) {
            buf[2 * i] = kHex[rnd[i] >> 4];
            buf[2 * i + 1] = kHex[rnd[i] & 0xF];
        }
        buf[16] = '\0';
        // If storing fails, buf still holds the new id, but the next call will generate a
        // different one.
        return gKvs._Put("cfg/uid", buf, 16);
    }
    CHIP_ERROR GetRebootCount(uint32_t& count) override {
        return ReadU32("cfg/boots", count);
    }
    CHIP_ERROR GetTotalOperationalHours(uint32_t& hours) override {
        hours = 0;
        return CHIP_NO_ERROR;
    }
    // A missing key returns VALUE_NOT_FOUND and leaves location unchanged.
    CHIP_ERROR GetRegulatoryLocation(uint8_t& location) override {
        size_t n = 0;
        return gKvs._Get("cfg/reg", &location, 1, &n, 0);
    }
    CHIP_ERROR StoreRegulatoryLocation(uint8_t location) override {
        return gKvs._Put("cfg/reg", &location, 1);
    }
    // Stores exactly length bytes, with no terminator.
    CHIP_ERROR StoreCountryCode(const char* code, size_t length) override {
        return gKvs._Put("cfg/country", code, length);
    }
    // Deletes only these four configuration keys, ignoring each result, so keys already missing
    // are fine. Every other stored key is left in place.
    void InitiateFactoryReset() override {
        gKvs._Delete("cfg/reg");
        gKvs._Delete("cfg/country");
        gKvs._Delete("cfg/boots");
        gKvs._Delete("cfg/uid");
    }

    // Read, increment, write: the counter is kept as the raw bytes of a host-order uint32. ReadU32
    // zeroes count first, so a missing key gives 1 after the first boot. The write's result is
    // ignored.
    void IncreaseBootCount() {
        uint32_t count = 0;
        ReadU32("cfg/boots", count);
        count++;
        gKvs._Put("cfg/boots", &count, sizeof(count));
    }

private:
    // Treats a missing key as 0 and success. A shorter stored file fills only the leading bytes of
    // v.
    CHIP_ERROR ReadU32(const char* key, uint32_t& v) {
        size_t n = 0;
        v = 0;
        CHIP_ERROR err = gKvs._Get(key, &v, sizeof(v), &n, 0);
        return err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND ? CHIP_NO_ERROR : err;
    }
};

ConfigurationManagerImpl gConfig;

class DiagnosticsImpl : public DeviceLayer::DiagnosticDataProvider {
public:
    // Narrows to 16 bits and refuses counts above 65535 instead of wrapping them.
    CHIP_ERROR GetRebootCount(uint16_t& count) override {
        uint32_t c = 0;
        ReturnErrorOnFailure(gConfig.GetRebootCount(c));
        VerifyOrReturnError(c <= 0xFFFF, CHIP_ERROR_INVALID_INTEGER_VALUE);
        count = uint16_t(c);
        return CHIP_NO_ERROR;
    }
    // Builds a linked list from up to 16 addresses, with one heap node per interface name, which
    // the caller frees with ReleaseNetworkInterfaces. New nodes go at the head, so the list is in
    // reverse order of first appearance.
    CHIP_ERROR GetNetworkInterfaces(DeviceLayer::NetworkInterface** list) override {
        *list = nullptr;
        Inet::InterfaceAddress addrs[16];
        const size_t n = gEndPointManager.GetInterfaceAddresses(addrs, 16);
        for (size_t i = 0; i < n; i++) {
            DeviceLayer::NetworkInterface* found = nullptr;
            char name[IF_NAMESIZE] = {};
            // If the index no longer names an interface, name stays empty.
            if_indextoname(addrs[i].interface, name);
            for (auto* it = *list; it != nullptr; it = it->Next) {
                if (std::strncmp(it->name, name, sizeof(it->name)) == 0) {
                    found = it;
                }
            }
            if (found == nullptr) {
                found = new DeviceLayer::NetworkInterface{};
                // Interface names are cut to the 12 characters the record holds.
                std::memcpy(found->name, name, std::min(sizeof(found->name) - 1, std::strlen(name)));
                // Every listed interface is reported operational.
                found->isOperational = true;
                found->type = 2;  // Ethernet
                found->Next = *list;
                *list = found;
            }
            // Keeps up to 8 addresses per interface and drops the rest.
            if (found->ipv6AddressCount < 8) {
                std::memcpy(found->ipv6Addresses[found->ipv6AddressCount++], addrs[i].address.bytes, 16);
            }
        }
        return CHIP_NO_ERROR;
    }
    void ReleaseNetworkInterfaces(DeviceLayer::NetworkInterface* list) override {
        while (list != nullptr) {
            auto* next = list->Next;
            delete list;
            list = next;
        }
    }
};

DiagnosticsImpl gDiagnostics;

class ConnectivityImpl : public DeviceLayer::ConnectivityManager {
public:
    CHIP_ERROR Init() override {
        return CHIP_NO_ERROR;
    }
    // Always true, so the core treats the host's network as connected.
    bool IsConnected() const override {
        return true;
    }
};

ConnectivityImpl gConnectivity;

}  // namespace

// Routes mbedtls allocation, locking and randomness through this file. It has to run before
// mbedtls allocates anything, because a block from mbedtls's default calloc has no size header for
// CountedFree to read.
void BindLibraries() {
    mbedtls_platform_set_calloc_free(MbedCalloc, CountedFree);
    mbedtls_threading_set_alt(MutexInit, MutexFree, MutexLock, MutexUnlock);
    mbedtls_wren_set_random(MbedRandom, nullptr);
}

// The three counters are loaded one after another, so they can come from slightly different
// moments.
MemoryStats GetMemoryStats() {
    return MemoryStats{gCurrent.load(), gPeak.load(), gAllocations.load()};
}

void SetStorageDirectory(const std::string& dir) {
    gStorageDir = dir;
}

// Sets the stop flag that is never cleared and wakes the loop.
void RequestStop() {
    PlatformManagerImpl::gStopRequested = true;
    gPlatform.Wake();
}

void IncreaseBootCount() {
    gConfig.IncreaseBootCount();
}

}  // namespace matter_node

// ---- the core's platform entry points ----

namespace chip {

// There is no pool to set up; every block comes from malloc through CountedAlloc.
CHIP_ERROR Platform::MemoryInit(void*, size_t) {
    return CHIP_NO_ERROR;
}
void* Platform::MemoryAlloc(size_t size) {
    return matter_node::CountedAlloc(size, /*zero=*/false);
}
// Applies the same overflow check as MbedCalloc. The core and mbedtls share one set of counters,
// so GetMemoryStats covers both.
void* Platform::MemoryCalloc(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        return nullptr;
    }
    return matter_node::CountedAlloc(count * size, /*zero=*/true);
}
void Platform::MemoryFree(void* ptr) {
    matter_node::CountedFree(ptr);
}
void Platform::Die(const char* message) {
    std::fprintf(stderr, "matter-node: fatal: %s\n", message);
    std::abort();
}

void Logging::Platform::LogV(const char* module, uint8_t category, const char* format, va_list args) {
    char line[512];
    std::vsnprintf(line, sizeof(line), format, args);
    const char level = category == kLogCategory_Error ? 'E' : category == kLogCategory_Detail ? 'D' : 'I';
    const uint64_t ms = System::Clock::GetMonotonicMilliseconds64().count();
    std::fprintf(stderr, "%llu.%03llu %c [%s] %s\n", static_cast<unsigned long long>(ms / 1000),
                 static_cast<unsigned long long>(ms % 1000), level, module, line);
}

System::Clock::Milliseconds64 System::Clock::GetMonotonicMilliseconds64() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Truncates to whole milliseconds; CLOCK_MONOTONIC does not follow wall-clock changes.
    return Milliseconds64(uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000);
}

// Loops because getrandom may return fewer bytes than asked. EINTR is retried and any other error
// gives CHIP_ERROR_INTERNAL. With flags 0, getrandom blocks until the kernel's pool is
// initialized.
CHIP_ERROR Crypto::DRBG_get_bytes(uint8_t* out, size_t length) {
    VerifyOrReturnError(out != nullptr && length > 0, CHIP_ERROR_INVALID_ARGUMENT);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = getrandom(out + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return CHIP_ERROR_INTERNAL;
        }
        done += size_t(n);
    }
    return CHIP_NO_ERROR;
}

namespace DeviceLayer {
// Each accessor returns one of this file's single instances, so the core and this file share the
// same objects.
PlatformManager& PlatformMgr() {
    return matter_node::gPlatform;
}
System::Layer& SystemLayer() {
    return matter_node::gLayer;
}
Inet::EndPointManager& UDPEndPointManager() {
    return matter_node::gEndPointManager;
}
ConfigurationManager& ConfigurationMgr() {
    return matter_node::gConfig;
}
DiagnosticDataProvider& GetDiagnosticDataProvider() {
    return matter_node::gDiagnostics;
}
ConnectivityManager& ConnectivityMgr() {
    return matter_node::gConnectivity;
}
namespace PersistedStorage {
KeyValueStoreManager& KeyValueStoreMgr() {
    return matter_node::gKvs;
}
}  // namespace PersistedStorage
}  // namespace DeviceLayer

}  // namespace chip
