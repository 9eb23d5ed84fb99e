// Minimal mDNS responder for Matter's DNS-SD records (see dnssd.h).
//
// Records are not stored: each is produced on demand from what is
// advertised (GetRecord(index)), which keeps RAM to one record at a time.
#include "lib/matter_core/dnssd.h"

#include "lib/matter_core/transport.h"

namespace chip {
namespace {

// DNS resource record type codes, written into each record and compared with a question's QTYPE.
// kTypeAny matches every record type in BuildAnswer.
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kTypeSrv = 33;
constexpr uint16_t kTypeAny = 255;
constexpr uint16_t kClassIn = 1;
// Top bit of the class field. Write sets it for records marked unique, so receivers replace their
// cached copies instead of adding to them.
constexpr uint16_t kCacheFlush = 0x8000;
// TTL in seconds for normal answers and announcements; goodbyes use 0 instead.
constexpr uint32_t kTtl = 120;
// Size of each outgoing packet buffer. A record that would overflow it is dropped, and so is every
// later record in the same section.
constexpr size_t kMaxPacket = 1232;
constexpr size_t kMaxName = 128;
// Limit on the interface addresses read from the UDP manager, and so on the AAAA records sent per
// interface.
constexpr size_t kMaxAddresses = 8;
constexpr uint32_t kAnnounceIntervalMs = 1000;

// Multicast destination for announcements and replies, and the group joined on each interface in
// Init.
const Inet::IPAddress kMdnsGroup = {{0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFB}};

// Writes exactly `digits` uppercase hex digits, most significant first and zero-padded, then a
// terminator, so out needs digits + 1 bytes. Digits of v above `digits` are dropped. Example: v =
// 0x1A with digits = 4 gives "001A".
void Hex(uint64_t v, unsigned digits, char* out) {
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned i = 0; i < digits; i++) {
        out[digits - 1 - i] = kHex[(v >> (4 * i)) & 0xF];
    }
    out[digits] = '\0';
}

// Writes v in base ten and returns the digit count. Digits are produced least significant first
// into tmp, which has room for the 10 digits of the largest uint32, and are then copied back
// reversed. The do-while makes 0 give "0". Example: 305 fills tmp with "503", out becomes "305",
// and 3 is returned.
size_t Decimal(uint32_t v, char* out) {
    char tmp[10];
    size_t n = 0;
    do {
        tmp[n++] = char('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (size_t i = 0; i < n; i++) {
        out[i] = tmp[n - 1 - i];
    }
    out[n] = '\0';
    return n;
}

// ASCII case-insensitive comparison. The loop stops at the first terminator on either side, so the
// final check makes a prefix such as "_matter" against "_matter._tcp" compare unequal.
bool NameEquals(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; a++, b++) {
        char x = *a;
        char y = *b;
        x = (x >= 'A' && x <= 'Z') ? char(x + 32) : x;
        y = (y >= 'A' && y <= 'Z') ? char(y + 32) : y;
        if (x != y) {
            return false;
        }
    }
    return *a == *b;
}

// Joins the parts into out and silently truncates, keeping at most cap - 1 characters so that a
// terminator always follows.
void Concat(char* out, size_t cap, std::initializer_list<const char*> parts) {
    size_t n = 0;
    for (const char* p : parts) {
        while (*p != '\0' && n + 1 < cap) {
            out[n++] = *p++;
        }
    }
    out[n] = '\0';
}

// One DNS resource record in host form. Which of target, port, txt and address are used depends on
// type.
struct Record {
    char name[kMaxName];
    uint16_t type = 0;
    bool unique = false;  // cache-flush: a record only this host answers for
    char target[kMaxName] = {};
    uint16_t port = 0;
    char txt[160] = {};  // entries separated by '\0'
    size_t txtLength = 0;
    Inet::IPAddress address;

    // Set does not clear port, txt or address; Get starts from a fresh Record before calling it.
    void Set(const char* recordName, uint16_t recordType, const char* recordTarget = "") {
        Concat(name, sizeof(name), {recordName});
        type = recordType;
        // SRV, TXT and AAAA records belong to this host alone and get the cache-flush bit. PTR
        // records are shared among hosts and never get it.
        unique = recordType == kTypeSrv || recordType == kTypeTxt || recordType == kTypeAaaa;
        Concat(target, sizeof(target), {recordTarget});
    }
    // The session parameters and transport every instance announces.
    void AddSessionTxt() {
        char value[16];
        // value is reused for each number; AddTxt copies it into txt before the next Decimal
        // overwrites it.
        Decimal(Messaging::kDefaultIdleIntervalMs, value);
        AddTxt("SII=", value);
        Decimal(Messaging::kDefaultActiveIntervalMs, value);
        AddTxt("SAI=", value);
        Decimal(Messaging::kDefaultActiveThresholdMs, value);
        AddTxt("SAT=", value);
        AddTxt("T=0");
    }
    // Appends one TXT entry, a followed by b, plus a '\0' separator; the + 1 reserves that
    // separator. An entry that does not fit is dropped whole and earlier entries stay intact.
    // Example: AddTxt("D=", "3840") takes 7 bytes.
    void AddTxt(const char* a, const char* b = "") {
        const size_t la = std::strlen(a);
        const size_t lb = std::strlen(b);
        if (txtLength + la + lb + 1 <= sizeof(txt)) {
            std::memcpy(txt + txtLength, a, la);
            std::memcpy(txt + txtLength + la, b, lb);
            txtLength += la + lb;
            txt[txtLength++] = '\0';
        }
    }
};

}  // namespace

// Packet writer with bounds checks: a write past the end marks it failed.
struct MdnsServer::Writer {
    uint8_t* buf;
    size_t cap;
    size_t len = 0;
    // Once failed is set, later bytes are not stored. Callers check it after each record and
    // rewind len.
    bool failed = false;

    void Byte(uint8_t b) {
        if (len < cap) {
            buf[len++] = b;
        } else {
            failed = true;
        }
    }
    // Big-endian (network order), as DNS requires.
    void U16(uint16_t v) {
        Byte(uint8_t(v >> 8));
        Byte(uint8_t(v));
    }
    void U32(uint32_t v) {
        U16(uint16_t(v >> 16));
        U16(uint16_t(v));
    }
    // Encodes a dotted name as length-prefixed labels ending in a zero byte, without compression.
    // Example: "_matter._tcp.local" becomes 7 "_matter" 4 "_tcp" 5 "local" 0. An empty string
    // writes only the zero byte.
    void Name(const char* dotted) {
        const char* p = dotted;
        while (*p != '\0') {
            const char* dot = std::strchr(p, '.');
            const size_t n = dot ? size_t(dot - p) : std::strlen(p);
            Byte(uint8_t(n));
            for (size_t i = 0; i < n; i++) {
                Byte(uint8_t(p[i]));
            }
            p += n + (dot ? 1 : 0);
        }
        Byte(0);
    }
    // Emits one full resource record. RDLENGTH is first written as 0 and patched once the data
    // length is known; lengthAt remembers where that field sits.
    void Write(const Record& r, uint32_t ttl) {
        Name(r.name);
        U16(r.type);
        U16(uint16_t(kClassIn | (r.unique ? kCacheFlush : 0)));
        U32(ttl);
        const size_t lengthAt = len;
        U16(0);
        const size_t start = len;
        switch (r.type) {
            case kTypePtr:
                Name(r.target);
                break;
            case kTypeSrv:
                // SRV priority and weight, both 0, come before the port and target.
                U16(0);
                U16(0);
                U16(r.port);
                Name(r.target);
                break;
            case kTypeTxt: {
                // Walks the '\0'-separated entries and writes each as a length byte followed by
                // its text.
                size_t i = 0;
                while (i < r.txtLength) {
                    const size_t n = std::strlen(r.txt + i);
                    Byte(uint8_t(n));
                    for (size_t k = 0; k < n; k++) {
                        Byte(uint8_t(r.txt[i + k]));
                    }
                    i += n + 1;
                }
                break;
            }
            case kTypeAaaa:
                for (uint8_t b : r.address.bytes) {
                    Byte(b);
                }
                break;
            default:
                break;
        }
        // Patched only if nothing overflowed, since lengthAt may then lie past what was stored.
        // Callers discard the partial record.
        if (!failed) {
            const size_t rdLength = len - start;
            buf[lengthAt] = uint8_t(rdLength >> 8);
            buf[lengthAt + 1] = uint8_t(rdLength);
        }
    }
};

namespace {

// The advertised records, produced one at a time. Index ranges:
// [0, 8) commissionable, then 5 per operational instance, then one AAAA
// per address.
struct RecordSource {
    const char* host;
    const char* commissionableInstance;
    const CommissionableAdvertisement* commissionable;
    const OperationalAdvertisement* operational;
    size_t operationalCount;
    uint16_t port;
    const Inet::IPAddress* addresses;
    size_t addressCount;

    // Fixed record counts for each range; the index layout in Get and Count depends on them.
    static constexpr size_t kCommissionableRecords = 8;
    static constexpr size_t kOperationalRecords = 5;

    // Example: 2 operational instances and 3 addresses give 8 + 10 + 3 = 21 indices.
    size_t Count() const {
        return kCommissionableRecords + kOperationalRecords * operationalCount + addressCount;
    }

    // Fills r with the record at index and returns whether that index yields a record now. It
    // returns false for commissionable indices while commissionable advertising is off, and for
    // indices past Count(). r is reset first so that no field of an earlier record carries over.
    bool Get(size_t index, Record& r) const {
        char instance[kMaxName];
        char hostName[kMaxName];
        Concat(hostName, sizeof(hostName), {host, ".local"});
        r = Record();
        if (index < kCommissionableRecords) {
            // The 8 commissionable indices still count toward Count(); callers skip them when Get
            // returns false.
            if (!commissionable->enabled) {
                return false;
            }
            // The commissionable service instance name, which is the target of the PTR records for
            // indices 0 to 4.
            Concat(instance, sizeof(instance), {commissionableInstance, "._matterc._udp.local"});
            char value[16];
            switch (index) {
                case 0:
                    Concat(r.name, sizeof(r.name), {"_matterc._udp.local"});
                    break;
                case 1:
                    Decimal(commissionable->discriminator, value);
                    // Example: discriminator 3840 gives the long subtype "_L3840" here and the
                    // short subtype "_S15" below, since 3840 >> 8 = 15.
                    Concat(r.name, sizeof(r.name), {"_L", value, "._sub._matterc._udp.local"});
                    break;
                case 2:
                    Decimal(uint32_t(commissionable->discriminator >> 8), value);
                    Concat(r.name, sizeof(r.name), {"_S", value, "._sub._matterc._udp.local"});
                    break;
                case 3:
                    Decimal(commissionable->vendorId, value);
                    Concat(r.name, sizeof(r.name), {"_V", value, "._sub._matterc._udp.local"});
                    break;
                case 4:
                    Concat(r.name, sizeof(r.name), {"_CM._sub._matterc._udp.local"});
                    break;
                case 5:
                    // Returning from inside the switch skips the shared PTR setup below.
                    r.Set(instance, kTypeSrv, hostName);
                    r.port = port;
                    return true;
                case 6: {
                    r.Set(instance, kTypeTxt);
                    char v[16];
                    Decimal(commissionable->discriminator, value);
                    r.AddTxt("D=", value);
                    Decimal(commissionable->commissioningMode, value);
                    r.AddTxt("CM=", value);
                    Decimal(commissionable->vendorId, value);
                    // v is a second buffer because VP needs the vendor in value and the product in
                    // v at the same time.
                    Decimal(commissionable->productId, v);
                    char vp[32];
                    Concat(vp, sizeof(vp), {value, "+", v});
                    r.AddTxt("VP=", vp);
                    r.AddSessionTxt();
                    r.AddTxt("PH=33");
                    return true;
                }
                default:
                    // Index 7 is the DNS-SD service enumeration record, pointing at the
                    // commissionable service type.
                    r.Set("_services._dns-sd._udp.local", kTypePtr, "_matterc._udp.local");
                    return true;
            }
            // Indices 0 to 4 only set the name above. All of them are PTRs to the instance, and
            // unique stays false from the reset.
            r.type = kTypePtr;
            Concat(r.target, sizeof(r.target), {instance});
            return true;
        }
        // Shifts the index into the operational range; it is shifted again into the address range
        // further down.
        index -= kCommissionableRecords;
        if (index < kOperationalRecords * operationalCount) {
            // Each advertisement has five consecutive indices: index / 5 picks the advertisement
            // and index % 5 the record. Example: with 2 instances, overall index 14 becomes 6,
            // which is the second advertisement's "_I" subtype PTR.
            const OperationalAdvertisement& op = operational[index / kOperationalRecords];
            char cfid[17];
            char node[17];
            Hex(op.compressedFabricId, 16, cfid);
            Hex(op.nodeId, 16, node);
            // The instance name is the compressed fabric ID and the node ID, 16 hex digits each,
            // joined by '-'.
            Concat(instance, sizeof(instance), {cfid, "-", node, "._matter._tcp.local"});
            switch (index % kOperationalRecords) {
                case 0:
                    r.Set("_matter._tcp.local", kTypePtr, instance);
                    return true;
                case 1: {
                    char subtype[kMaxName];
                    Concat(subtype, sizeof(subtype), {"_I", cfid, "._sub._matter._tcp.local"});
                    r.Set(subtype, kTypePtr, instance);
                    return true;
                }
                case 2:
                    r.Set(instance, kTypeSrv, hostName);
                    r.port = port;
                    return true;
                case 3:
                    r.Set(instance, kTypeTxt);
                    r.AddSessionTxt();
                    return true;
                default:
                    r.Set("_services._dns-sd._udp.local", kTypePtr, "_matter._tcp.local");
                    return true;
            }
        }
        index -= kOperationalRecords * operationalCount;
        // One AAAA record per address, each named after the host.
        if (index < addressCount) {
            Concat(r.name, sizeof(r.name), {hostName});
            r.type = kTypeAaaa;
            r.unique = true;
            r.address = addresses[index];
            return true;
        }
        return false;
    }
};

// Reads a possibly compressed name at `offset` into dotted form.
bool ReadName(const uint8_t* pkt, size_t length, size_t& offset, char* out, size_t cap) {
    // On success offset ends right after the name as it sits in the packet. That is after the
    // terminating zero, or after the first two-byte pointer if the name jumped; later jumps do not
    // move it.
    size_t p = offset;
    size_t n = 0;
    bool jumped = false;
    int jumps = 0;
    while (true) {
        if (p >= length) {
            return false;
        }
        const uint8_t len = pkt[p];
        // Top bits 11 mark a compression pointer whose low 14 bits give an absolute offset into
        // the packet.
        if ((len & 0xC0) == 0xC0) {
            // Capping the jumps at 16 stops pointer loops from spinning forever.
            if (p + 1 >= length || ++jumps > 16) {
                return false;
            }
            const size_t target = size_t(((len & 0x3F) << 8) | pkt[p + 1]);
            if (!jumped) {
                offset = p + 2;
            }
            jumped = true;
            p = target;
            continue;
        }
        // Label lengths with top bits 01 or 10 are rejected.
        if (len & 0xC0) {
            return false;
        }
        p++;
        if (len == 0) {
            break;
        }
        // The + 2 leaves room for a separating dot and the terminator.
        if (p + len > length || n + len + 2 > cap) {
            return false;
        }
        if (n > 0) {
            out[n++] = '.';
        }
        std::memcpy(out + n, pkt + p, len);
        n += len;
        p += len;
    }
    out[n] = '\0';
    if (!jumped) {
        offset = p;
    }
    return true;
}

}  // namespace

// Picks random host and commissionable instance names, binds the mDNS port on all interfaces and
// joins the multicast group. If bind or listen fails, the endpoint is freed, so mEndPoint is
// either null or bound and listening.
CHIP_ERROR MdnsServer::Init(uint16_t operationalPort) {
    mPort = operationalPort;
    uint8_t rnd[16];
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(rnd, sizeof(rnd)));
    // Each name is 16 hex digits drawn from 8 of the 16 random bytes.
    Hex(Encoding::Get64(rnd), 16, mHostName);
    Hex(Encoding::Get64(rnd + 8), 16, mCommissionableInstance);
    ReturnErrorOnFailure(DeviceLayer::UDPEndPointManager().NewEndPoint(&mEndPoint));
    CHIP_ERROR err = mEndPoint->Bind(kMdnsPort, Inet::kAnyInterface);
    if (err.IsSuccess()) {
        err = mEndPoint->Listen(OnPacket, this);
    }
    if (!err.IsSuccess()) {
        mEndPoint->Free();
        mEndPoint = nullptr;
        return err;
    }
    Inet::InterfaceAddress addrs[kMaxAddresses];
    const size_t n = DeviceLayer::UDPEndPointManager().GetInterfaceAddresses(addrs, kMaxAddresses);
    // The address list may hold several addresses for one interface. The group is joined only at
    // the first occurrence of each interface.
    for (size_t i = 0; i < n; i++) {
        bool seen = false;
        for (size_t k = 0; k < i; k++) {
            seen = seen || addrs[k].interface == addrs[i].interface;
        }
        if (!seen) {
            mEndPoint->JoinMulticastGroup(addrs[i].interface, kMdnsGroup);
        }
    }
    return CHIP_NO_ERROR;
}

void MdnsServer::Shutdown() {
    // Cancelled first so that no announcement fires after the endpoint is gone.
    DeviceLayer::SystemLayer().CancelTimer(OnAnnounceTimer, this);
    if (mEndPoint != nullptr) {
        // Sends goodbyes (TTL 0) for the commissionable records and every operational instance
        // before the socket is freed.
        SendAnnouncement(/*goodbyeCommissionable=*/true, mOperational, mOperationalCount);
        mEndPoint->Free();
        mEndPoint = nullptr;
    }
}

// Copies up to max addresses of the given interface, or of all interfaces for kAnyInterface, into
// out and returns how many.
size_t MdnsServer::GatherAddresses(Inet::InterfaceId interface, Inet::IPAddress* out, size_t max) {
    Inet::InterfaceAddress addrs[kMaxAddresses];
    const size_t n = DeviceLayer::UDPEndPointManager().GetInterfaceAddresses(addrs, kMaxAddresses);
    size_t k = 0;
    for (size_t i = 0; i < n && k < max; i++) {
        if (interface == Inet::kAnyInterface || addrs[i].interface == interface) {
            out[k++] = addrs[i].address;
        }
    }
    return k;
}

// Replaces what is advertised. Goodbyes go out first for instances missing from the new list,
// matched by compressed fabric ID and node ID, and for the commissionable service if it is
// switching off. Then the new state is stored and announced.
void MdnsServer::Advertise(const CommissionableAdvertisement& commissionable,
                           const OperationalAdvertisement* operational, size_t operationalCount) {
    // Advertisements beyond kMaxOperational are ignored.
    operationalCount = std::min(operationalCount, kMaxOperational);
    // Goodbyes for what goes away.
    OperationalAdvertisement gone[kMaxOperational];
    size_t goneCount = 0;
    for (size_t i = 0; i < mOperationalCount; i++) {
        bool kept = false;
        for (size_t k = 0; k < operationalCount; k++) {
            kept = kept || (operational[k].compressedFabricId == mOperational[i].compressedFabricId &&
                            operational[k].nodeId == mOperational[i].nodeId);
        }
        if (!kept) {
            gone[goneCount++] = mOperational[i];
        }
    }
    const bool commissionableGone = mCommissionable.enabled && !commissionable.enabled;
    if (commissionableGone || goneCount > 0) {
        // Sent before mCommissionable is replaced, so the commissionable goodbye carries the old
        // discriminator, vendor and instance records.
        SendAnnouncement(commissionableGone, gone, goneCount);
    }
    mCommissionable = commissionable;
    for (size_t i = 0; i < operationalCount; i++) {
        mOperational[i] = operational[i];
    }
    mOperationalCount = operationalCount;
    Announce();
}

void MdnsServer::Announce() {
    // Two announcements: one right away and a second kAnnounceIntervalMs later through the timer.
    mAnnouncementsLeft = 2;
    OnAnnounceTimer(nullptr, this);
}

// Sends one unsolicited announcement and re-arms the timer while mAnnouncementsLeft stays above 0.
// It stops once the endpoint has been freed.
void MdnsServer::OnAnnounceTimer(System::Layer*, void* self) {
    auto* m = static_cast<MdnsServer*>(self);
    if (m->mAnnouncementsLeft == 0 || m->mEndPoint == nullptr) {
        return;
    }
    m->mAnnouncementsLeft--;
    m->SendAnnouncement(false, nullptr, 0);
    if (m->mAnnouncementsLeft > 0) {
        DeviceLayer::SystemLayer().StartTimer(System::Clock::Milliseconds32(kAnnounceIntervalMs), OnAnnounceTimer, m);
    }
}

// Sends unsolicited responses, one packet per interface. In goodbye mode only the given instances
// go out, plus the commissionable records if requested, all with TTL 0 and no address records.
// Otherwise everything currently advertised goes out with kTtl.
void MdnsServer::SendAnnouncement(bool goodbyeCommissionable, const OperationalAdvertisement* goodbyeOperational,
                                  size_t goodbyeCount) {
    if (mEndPoint == nullptr) {
        return;
    }
    const bool goodbye = goodbyeCommissionable || goodbyeCount > 0;
    auto* buf = static_cast<uint8_t*>(Platform::MemoryAlloc(kMaxPacket));
    if (buf == nullptr) {
        return;
    }
    Inet::InterfaceAddress addrs[kMaxAddresses];
    const size_t n = DeviceLayer::UDPEndPointManager().GetInterfaceAddresses(addrs, kMaxAddresses);
    // Each distinct interface gets its own packet, carrying only that interface's addresses.
    for (size_t i = 0; i < n; i++) {
        bool seen = false;
        for (size_t k = 0; k < i; k++) {
            seen = seen || addrs[k].interface == addrs[i].interface;
        }
        if (seen) {
            continue;
        }
        const Inet::InterfaceId interface = addrs[i].interface;
        Inet::IPAddress local[kMaxAddresses];
        const size_t localCount = GatherAddresses(interface, local, kMaxAddresses);
        CommissionableAdvertisement c = mCommissionable;
        // A local copy, so goodbye mode can turn the commissionable records on or off without
        // touching mCommissionable.
        c.enabled = goodbye ? goodbyeCommissionable : mCommissionable.enabled;
        RecordSource src{mHostName,
                         mCommissionableInstance,
                         &c,
                         goodbye ? goodbyeOperational : mOperational,
                         goodbye ? goodbyeCount : mOperationalCount,
                         mPort,
                         local,
                         goodbye ? 0 : localCount};
        Writer w{buf, kMaxPacket};
        // Header: ID 0, flags, and zero questions. countAt marks the answer count, which is
        // patched after the records; the authority and additional counts stay 0.
        w.U16(0);
        w.U16(0x8400);  // response, authoritative
        w.U16(0);
        const size_t countAt = w.len;
        w.U16(0);
        w.U16(0);
        w.U16(0);
        uint16_t count = 0;
        Record r;
        for (size_t idx = 0; idx < src.Count(); idx++) {
            if (!src.Get(idx, r)) {
                continue;
            }
            const size_t before = w.len;
            w.Write(r, goodbye ? 0 : kTtl);
            // A record that overflows is rolled back, and the packet goes out with the records
            // that did fit.
            if (w.failed) {
                w.len = before;
                w.failed = false;
                break;
            }
            count++;
        }
        // If nothing was written for this interface, no packet is sent on it.
        if (count == 0) {
            continue;
        }
        buf[countAt] = uint8_t(count >> 8);
        buf[countAt + 1] = uint8_t(count);
        mEndPoint->SendTo(kMdnsGroup, kMdnsPort, interface, buf, w.len);
    }
    Platform::MemoryFree(buf);
}

// Builds a response to a query in out and returns its length, or 0 when there is nothing to
// answer. unicastOnly is set only when every question asked for a unicast reply.
size_t MdnsServer::BuildAnswer(const uint8_t* pkt, size_t length, Inet::InterfaceId interface, uint8_t* out, size_t cap,
                               bool& unicastOnly) {
    unicastOnly = false;
    // The top bit of byte 2 is the QR flag, which marks a packet as a response.
    if (length < 12 || (pkt[2] & 0x80) != 0) {
        return 0;  // short, or a response
    }
    const uint16_t questions = uint16_t((pkt[4] << 8) | pkt[5]);
    Inet::IPAddress local[kMaxAddresses];
    const size_t localCount = GatherAddresses(interface, local, kMaxAddresses);
    RecordSource src{
        mHostName, mCommissionableInstance, &mCommissionable, mOperational, mOperationalCount, mPort, local,
        localCount};
    // Which records answer (bit per record index; 64 is more than we have).
    uint64_t answers = 0;
    size_t offset = 12;
    bool anyUnicast = true;
    // At most 16 questions are read. Any malformed name or truncated question rejects the whole
    // packet.
    for (uint16_t q = 0; q < questions && q < 16; q++) {
        char qname[kMaxName];
        if (!ReadName(pkt, length, offset, qname, sizeof(qname)) || offset + 4 > length) {
            return 0;
        }
        const uint16_t qtype = uint16_t((pkt[offset] << 8) | pkt[offset + 1]);
        // The top bit of a question's class asks for a unicast response.
        const bool unicast = (pkt[offset + 2] & 0x80) != 0;
        anyUnicast = anyUnicast && unicast;
        offset += 4;
        Record r;
        // Answers are collected as bits of a 64-bit set indexed by record, so indices 64 and up
        // can never answer.
        for (size_t idx = 0; idx < src.Count() && idx < 64; idx++) {
            if (src.Get(idx, r) && NameEquals(r.name, qname) && (qtype == r.type || qtype == kTypeAny)) {
                answers |= uint64_t(1) << idx;
            }
        }
    }
    if (answers == 0) {
        return 0;
    }
    unicastOnly = anyUnicast && questions > 0;
    // Additional records: what the answers point at (SRV, TXT and the
    // host's addresses).
    uint64_t additional = 0;
    Record r;
    Record t;
    // For each answer, a PTR pulls in the SRV and TXT records named by its target, and a PTR or
    // SRV pulls in every AAAA record. Example: a PTR query for "_matterc._udp.local" answers index
    // 0 and adds indices 5 and 6 and the address records.
    for (size_t idx = 0; idx < src.Count() && idx < 64; idx++) {
        if (!(answers & (uint64_t(1) << idx)) || !src.Get(idx, r)) {
            continue;
        }
        for (size_t k = 0; k < src.Count() && k < 64; k++) {
            if (!src.Get(k, t)) {
                continue;
            }
            const bool instanceRecord =
                r.type == kTypePtr && NameEquals(t.name, r.target) && (t.type == kTypeSrv || t.type == kTypeTxt);
            const bool hostRecord = (r.type == kTypePtr || r.type == kTypeSrv) && t.type == kTypeAaaa;
            if (instanceRecord || hostRecord) {
                additional |= uint64_t(1) << k;
            }
        }
    }
    // Records already in the answer section are not repeated as additional records.
    additional &= ~answers;
    Writer w{out, cap};
    w.U16(0);
    w.U16(0x8400);
    w.U16(0);
    w.U16(0);
    w.U16(0);
    w.U16(0);
    uint16_t counts[2] = {0, 0};
    // Section 0 holds the answers and section 1 the additional records. An overflow ends only the
    // current section, so smaller additional records may still fit.
    for (int section = 0; section < 2; section++) {
        const uint64_t set = section == 0 ? answers : additional;
        for (size_t idx = 0; idx < src.Count() && idx < 64; idx++) {
            if (!(set & (uint64_t(1) << idx)) || !src.Get(idx, r)) {
                continue;
            }
            const size_t before = w.len;
            w.Write(r, kTtl);
            if (w.failed) {
                w.len = before;
                w.failed = false;
                break;
            }
            counts[section]++;
        }
    }
    // The answer count goes into header bytes 6-7 and the additional count into bytes 10-11; the
    // authority count stays 0.
    out[6] = uint8_t(counts[0] >> 8);
    out[7] = uint8_t(counts[0]);
    out[10] = uint8_t(counts[1] >> 8);
    out[11] = uint8_t(counts[1]);
    // Nothing is sent unless at least one answer fit.
    return counts[0] > 0 ? w.len : 0;
}

// Answers each query from a freshly allocated buffer, which is freed before returning.
void MdnsServer::OnPacket(Inet::UDPEndPoint*, const uint8_t* data, size_t length, const Inet::IPPacketInfo& info,
                          void* self) {
    auto* m = static_cast<MdnsServer*>(self);
    auto* buf = static_cast<uint8_t*>(Platform::MemoryAlloc(kMaxPacket));
    if (buf == nullptr) {
        return;
    }
    bool unicastOnly = false;
    const size_t n = m->BuildAnswer(data, length, info.Interface, buf, kMaxPacket, unicastOnly);
    if (n > 0) {
        if (info.SrcPort != kMdnsPort) {
            // A one-shot (legacy) querier: answer it alone, echoing its id.
            buf[0] = data[0];
            buf[1] = data[1];
            m->mEndPoint->SendTo(info.SrcAddress, info.SrcPort, info.Interface, buf, n);
        } else if (unicastOnly) {
            // Every question set the unicast-response bit, so the reply goes straight to the
            // querier on the mDNS port.
            m->mEndPoint->SendTo(info.SrcAddress, kMdnsPort, info.Interface, buf, n);
        } else {
            // Otherwise the reply is multicast on the interface the query arrived on, so other
            // listeners see it too.
            m->mEndPoint->SendTo(kMdnsGroup, kMdnsPort, info.Interface, buf, n);
        }
    }
    Platform::MemoryFree(buf);
}

}  // namespace chip
