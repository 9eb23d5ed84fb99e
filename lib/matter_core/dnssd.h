// DNS-SD over a minimal mDNS responder: the node announces and answers for
// its commissionable service (_matterc._udp, while a commissioning window is
// open) and one operational service per fabric (_matter._tcp), with their
// subtypes, SRV, TXT and the host's IPv6 addresses.
//
// The responder answers queries on the interface they arrive on, with that
// interface's addresses; it announces (twice, one second apart) whenever
// what it advertises changes, and says goodbye (TTL 0) for what it stops
// advertising. Queries are parsed defensively: compression pointers are
// followed a bounded number of times and never outside the packet.
#pragma once

#include "lib/matter_core/platform.h"

namespace chip {

struct CommissionableAdvertisement {
    bool enabled = false;
    uint16_t discriminator = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t commissioningMode = 1;  // 1 basic, 2 enhanced window
};

struct OperationalAdvertisement {
    uint64_t compressedFabricId = 0;
    NodeId nodeId = kUndefinedNodeId;
};

class MdnsServer {
public:
    static constexpr size_t kMaxOperational = 5;
    static constexpr uint16_t kMdnsPort = 5353;

    CHIP_ERROR Init(uint16_t operationalPort);
    void Shutdown();

    // Replaces what is advertised and announces the difference.
    void Advertise(const CommissionableAdvertisement& commissionable, const OperationalAdvertisement* operational,
                   size_t operationalCount);
    // Announces everything again (after a network change).
    void Announce();

    // Builds the answer to one query packet into `out` (empty when nothing
    // matches); exposed for tests.
    size_t BuildAnswer(const uint8_t* query, size_t length, Inet::InterfaceId interface, uint8_t* out, size_t cap,
                       bool& unicastOnly);

private:
    struct Writer;
    static void OnPacket(Inet::UDPEndPoint*, const uint8_t* data, size_t length, const Inet::IPPacketInfo& info,
                         void* self);
    static void OnAnnounceTimer(System::Layer*, void* self);
    void SendAnnouncement(bool goodbyeCommissionable, const OperationalAdvertisement* goodbyeOperational,
                          size_t goodbyeCount);
    size_t GatherAddresses(Inet::InterfaceId interface, Inet::IPAddress* out, size_t max);

    Inet::UDPEndPoint* mEndPoint = nullptr;
    uint16_t mPort = 0;
    char mHostName[17] = {};
    char mCommissionableInstance[17] = {};
    CommissionableAdvertisement mCommissionable;
    OperationalAdvertisement mOperational[kMaxOperational];
    size_t mOperationalCount = 0;
    uint8_t mAnnouncementsLeft = 0;
};

}  // namespace chip
