// matter-node: an On/Off Light on our Matter core, for Linux. It prints its
// onboarding codes while it can be commissioned, every On/Off change and
// every change of its fabric count, one line each on standard output:
//
//   QR: MT:...            Manual: 34970112332
//   OnOff: on             OnOff: off
//   Fabrics: 1            Commissioning complete
//   Memory: heap peak ... (at exit, after SIGINT or SIGTERM)
//
// The node's state (fabrics, attributes, counters) lives in --storage, so a
// restarted node is the same node.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include "host/matter_node/linux_platform.h"
#include "host/matter_node/providers.h"
#include "lib/matter_core/data_model.h"
#include "lib/matter_core/onboarding.h"
#include "lib/matter_core/server.h"

using namespace chip;

namespace {

// Each message becomes one line, flushed at once, so a program reading the pipe sees every line as
// it happens.
void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

// Both codes are printed only if both fit their buffers and generate; if either fails, nothing is
// printed.
void PrintCodes() {
    char qr[256];
    char manual[32];
    MutableCharSpan qrSpan(qr, sizeof(qr));
    MutableCharSpan manualSpan(manual, sizeof(manual));
    if (GetQRCode(qrSpan, RendezvousInformationFlag::kOnNetwork).IsSuccess() &&
        GetManualPairingCode(manualSpan, RendezvousInformationFlag::kOnNetwork).IsSuccess()) {
        Say("QR: %s", qr);
        Say("Manual: %s", manual);
    }
}

// Prints the table's count after each commit or removal of a fabric, so the number is the one in
// effect at that moment.
class FabricPrinter : public FabricTable::Delegate {
public:
    void OnFabricRemoved(const FabricTable& table, FabricIndex) override {
        Say("Fabrics: %u", table.FabricCount());
    }
    void OnFabricCommitted(const FabricTable& table, FabricIndex) override {
        Say("Fabrics: %u", table.FabricCount());
    }
};

FabricPrinter gFabricPrinter;

// Registered only after the server started, so events from earlier are not printed.
void OnEvent(const DeviceLayer::ChipDeviceEvent* event, intptr_t) {
    switch (event->Type) {
        case DeviceLayer::DeviceEventType::kCommissioningComplete:
            Say("Commissioning complete");
            break;
        case DeviceLayer::DeviceEventType::kFailSafeTimerExpired:
            Say("Commissioning failed: fail-safe expired");
            break;
        case DeviceLayer::DeviceEventType::kSecureSessionEstablished:
            // A session type of 1 is shown as PASE; any other value is shown as CASE.
            Say("Session: %s", event->SecureSessionEstablished.SecureSessionType == 1 ? "PASE" : "CASE");
            break;
        default:
            break;
    }
}

// Only asks the loop to stop; the shutdown and the memory line run later in `main`, outside the
// handler.
void OnSignal(int) {
    matter_node::RequestStop();
}

// Reads the kernel's peak resident size, in KiB, from the "VmHWM:" line; `stoul` skips the spaces
// and stops at " kB", so "VmHWM:   5120 kB" gives 5120. It is 0 when the line is absent.
size_t PeakRssKb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stoul(line.substr(6));
        }
    }
    return 0;
}

}  // namespace

// The data model tells the application about every attribute it changed.
void MatterPostAttributeChangeCallback(const app::ConcreteAttributePath& path, uint8_t, uint16_t, uint8_t* value) {
    // Attribute 0 of the On/Off cluster; its value is a single byte, and any nonzero value prints
    // "on".
    if (path.mClusterId == app::Clusters::OnOff::Id && path.mAttributeId == 0) {
        Say("OnOff: %s", *value ? "on" : "off");
    }
}

int main(int argc, char** argv) {
    CLI::App app{"matter-node: an On/Off Light on the Wren Matter core"};
    matter_node::Identity id;
    std::string storage = "matter-node-storage";
    uint16_t port = Messaging::kMatterPort;
    app.add_option("--storage", storage, "Directory of the node's persistent state");
    app.add_option("--port", port, "Operational UDP port");
    app.add_option("--passcode", id.passcode, "Setup passcode");
    app.add_option("--discriminator", id.discriminator, "Setup discriminator (12 bits)");
    app.add_option("--vendor-id", id.vendorId, "Vendor id");
    app.add_option("--product-id", id.productId, "Product id");
    app.add_option("--dac", id.dacPath, "Device attestation certificate (DER)")->required();
    app.add_option("--pai", id.paiPath, "Product attestation intermediate certificate (DER)")->required();
    app.add_option("--dac-key", id.dacKeyPath, "DAC private key (PEM or DER)")->required();
    app.add_option("--cd", id.cdPath, "Certification declaration (CMS, DER)")->required();
    CLI11_PARSE(app, argc, argv);
    // 12 bits allow at most 0xFFF (4095), so 4096 is refused with exit status 2.
    if (id.discriminator > 0xFFF) {
        std::fprintf(stderr, "matter-node: the discriminator has 12 bits\n");
        return 2;
    }

    matter_node::SetStorageDirectory(storage);
    // Signal handlers are installed before the stack starts, so SIGINT or SIGTERM from then on
    // only asks the loop to stop.
    matter_node::BindLibraries();
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);

    Platform::MemoryInit();
    if (!DeviceLayer::PlatformMgr().InitChipStack().IsSuccess()) {
        std::fprintf(stderr, "matter-node: stack start failed\n");
        return 1;
    }
    // Counted once per run, after the stack is up and before the server starts.
    matter_node::IncreaseBootCount();
    // The providers are installed before `Server::Init`; any missing or unparsable file ends the
    // run with status 1.
    if (!matter_node::InstallProviders(id)) {
        return 1;
    }
    // Server setup, the first reads of its state and opening the window all run with the stack
    // lock held, the same lock the loop holds while it dispatches.
    DeviceLayer::PlatformMgr().LockChipStack();
    // Static storage keeps these parameters valid for the whole run, beyond this block.
    static CommonCaseDeviceServerInitParams params;
    params.InitializeStaticResourcesBeforeServerInit();
    params.operationalServicePort = port;
    CHIP_ERROR err = Server::GetInstance().Init(params);
    if (!err.IsSuccess()) {
        // The lock is released before the early return, as on the normal path.
        DeviceLayer::PlatformMgr().UnlockChipStack();
        std::fprintf(stderr, "matter-node: server start failed: 0x%lx\n", static_cast<unsigned long>(err.AsInteger()));
        return 1;
    }
    DeviceLayer::PlatformMgr().AddEventHandler(OnEvent, 0);
    Server::GetInstance().GetFabricTable().AddFabricDelegate(&gFabricPrinter);
    bool on = false;
    // The light's state on endpoint 1 is printed at start, which after a restart is the state kept
    // in storage.
    if (OnOffServer::Instance().getOnOffValue(1, &on) == Protocols::InteractionModel::Status::Success) {
        Say("OnOff: %s", on ? "on" : "off");
    }
    Say("Fabrics: %u", Server::GetInstance().GetFabricTable().FabricCount());
    Say("Port: %u", Server::GetInstance().GetSecuredPort());
    // Only a node with no fabrics opens its commissioning window and prints its codes; a
    // commissioned node restarted prints neither.
    if (Server::GetInstance().GetFabricTable().FabricCount() == 0) {
        Server::GetInstance().GetCommissioningWindowManager().OpenBasicCommissioningWindow();
        PrintCodes();
    }
    DeviceLayer::PlatformMgr().UnlockChipStack();

    // Blocks until `RequestStop`.
    DeviceLayer::PlatformMgr().RunEventLoop();

    DeviceLayer::PlatformMgr().LockChipStack();
    Server::GetInstance().Shutdown();
    DeviceLayer::PlatformMgr().UnlockChipStack();
    // Read after `Shutdown`, so "in use at exit" counts what the server kept.
    const matter_node::MemoryStats m = matter_node::GetMemoryStats();
    Say("Memory: heap peak %zu bytes, in use at exit %zu bytes, %zu allocations; peak RSS %zu KiB", m.peakBytes,
        m.currentBytes, m.allocations, PeakRssKb());
    return 0;
}
