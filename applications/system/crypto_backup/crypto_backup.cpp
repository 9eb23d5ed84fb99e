// The key backup server.
//
// Why the receive thread may wait on the access semaphore: the command
// thread never waits for the receive thread (it reads and programs the
// flash and sends), so it always ends and releases the semaphore; the
// longest command, a Read, takes about half a second, well within the
// link's 900 ms stall limit. Only a host that takes nothing of the Read it
// asked for could hold the receive thread past it, and that stops the
// system as every stalled callback does.
#include "applications/system/crypto_backup/crypto_backup.h"

#include "applications/services/intercom/intercom.h"
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/kernel.h"
#include "lib/kesu/core/log.h"
#include "lib/kesu/core/record.h"
#include "lib/kesu/core/semaphore.h"
#include "lib/kesu/core/thread.h"
#include "targets/wren/kesu_hal/crypto_storage.h"

namespace {

constexpr const char* kTag = "CryptoBackupServer";
constexpr uint32_t kThreadStack = 2048;
constexpr uint32_t kPacketGapMs = 10;
constexpr uint32_t kHeaderSize = sizeof(CryptoBackupEvent) - kCryptoBackupDataSize;

struct CryptoBackupServer {
    IntercomChannel* intercom_ch;
    KesuSemaphore* access_semaphore;  // one command at a time
    size_t buffer_size;               // the command's size as received
    CryptoBackupEvent* buffer;        // the command, while its thread runs
};

CryptoBackupServer crypto_backup_server;

void crypto_backup_server_tx(CryptoBackupServer* server, const CryptoBackupEvent* event) {
    const size_t sent = intercom_tx(server->intercom_ch, event, sizeof *event, KesuWaitForever);
    if (sent != sizeof *event) {
        KESU_LOG_E(kTag, "Failed to send data");
    }
}

void answer(CryptoBackupServer* server, CryptoBackupEvent* event, CryptoBackupCmd cmd) {
    memset(event, 0, sizeof *event);
    event->cmd = cmd;
    crypto_backup_server_tx(server, event);
}

void read_area(CryptoBackupServer* server, CryptoBackupEvent* event) {
    KESU_LOG_D(kTag, "Get command received");
    answer(server, event, CryptoBackupCmdAsk);
    kesu_delay_ms(kPacketGapMs);
    int packets = 0;
    long bytes = 0;
    for (uint32_t offset = 0; offset < kKesuHalCryptoAreaSize; offset += kCryptoBackupDataSize) {
        memset(event, 0, sizeof *event);
        const uint32_t status = kesu_hal_crypto_storage_flash_read(offset, event->data, kCryptoBackupDataSize);
        if (status != 0) {
            KESU_LOG_E(kTag, "Failed to read from NWP flash: 0x%08lx", static_cast<unsigned long>(status));
            return;
        }
        event->cmd = CryptoBackupCmdRead;
        event->address = 0;
        event->data_size = kCryptoBackupDataSize;
        crypto_backup_server_tx(server, event);
        ++packets;
        bytes += kCryptoBackupDataSize;
        KESU_LOG_T(kTag, "Transmitted %d packets, %ld  bytes", packets, bytes);
        kesu_delay_ms(kPacketGapMs);
    }
}

void write_area(CryptoBackupServer* server, const CryptoBackupEvent* command, size_t received,
                CryptoBackupEvent* event) {
    KESU_LOG_D(kTag, "Set command received");
    const uint32_t size = static_cast<uint16_t>(command->data_size);
    // The host's numbers must keep the write inside the key area and inside
    // the data it sent: the NWP's flash beyond the key area holds the
    // firmware's own data.
    const bool inside = received >= kHeaderSize && size > 0 && size <= kCryptoBackupDataSize &&
                        size <= received - kHeaderSize && command->address < kKesuHalCryptoAreaSize &&
                        size <= kKesuHalCryptoAreaSize - command->address;
    if (!inside) {
        KESU_LOG_E(kTag, "Write of %lu bytes at 0x%08lx refused", static_cast<unsigned long>(command->data_size),
                   static_cast<unsigned long>(command->address));
        answer(server, event, CryptoBackupCmdNack);
        return;
    }
    const uint32_t status = kesu_hal_crypto_storage_flash_program(command->address, command->data, size);
    if (status != 0) {
        KESU_LOG_E(kTag, "Failed to write to NWP flash: 0x%08lx", static_cast<unsigned long>(status));
        answer(server, event, CryptoBackupCmdNack);
        return;
    }
    answer(server, event, CryptoBackupCmdAsk);
}

void wipe_area(CryptoBackupServer* server, CryptoBackupEvent* event) {
    KESU_LOG_D(kTag, "User Data Wipe command received");
    const uint32_t status = kesu_hal_crypto_storage_flash_erase(0, kKesuHalCryptoAreaSize);
    if (status != 0) {
        KESU_LOG_E(kTag, "Failed to wipe NWP flash: 0x%08lx", static_cast<unsigned long>(status));
        answer(server, event, CryptoBackupCmdNack);
        return;
    }
    KESU_LOG_D(kTag, "Wiped NWP flash");
    answer(server, event, CryptoBackupCmdAsk);
}

int32_t crypto_backup_server_thread_callback(void* context) {
    auto* server = static_cast<CryptoBackupServer*>(context);
    KESU_LOG_D(kTag, "Start");
    // The NWP must be running.
    kesu_record_open("wifi");
    auto* event = static_cast<CryptoBackupEvent*>(malloc(sizeof(CryptoBackupEvent)));
    const CryptoBackupEvent* command = server->buffer;
    const size_t received = server->buffer_size;
    const uint32_t cmd = received >= sizeof command->cmd ? command->cmd : CryptoBackupCmdError;
    KESU_LOG_D(kTag, "Cmd: %d", static_cast<int>(cmd));
    switch (cmd) {
        case CryptoBackupCmdRead:
            read_area(server, event);
            break;
        case CryptoBackupCmdWrite:
            write_area(server, command, received, event);
            break;
        case CryptoBackupCmdNwpInit:
            KESU_LOG_D(kTag, "NWP Init command received");
            answer(server, event, CryptoBackupCmdAsk);
            break;
        case CryptoBackupCmdNwpDeinit:
            KESU_LOG_D(kTag, "NWP Deinit command received");
            answer(server, event, CryptoBackupCmdAsk);
            break;
        case CryptoBackupCmdUserDataWipe:
            wipe_area(server, event);
            break;
        default:
            KESU_LOG_E(kTag, "Unknown command: %d", static_cast<int>(cmd));
            answer(server, event, CryptoBackupCmdError);
            break;
    }
    // The answer may have carried key bytes.
    memset(event, 0, sizeof *event);
    free(event);
    KESU_LOG_D(kTag, "Stopping thread");
    kesu_record_close("wifi");
    return 0;
}

void crypto_backup_server_thread_state_callback(KesuThread* thread, KesuThreadState state, void* context) {
    if (state != KesuThreadStateStopped) {
        return;
    }
    auto* server = static_cast<CryptoBackupServer*>(context);
    // Stopped is set by the reaper once the task is deleted: nothing runs on
    // the thread's stack any more.
    kesu_thread_free(thread);
    KESU_LOG_D(kTag, "Stop");
    memset(server->buffer, 0, sizeof *server->buffer);
    free(server->buffer);
    server->buffer = nullptr;
    server->buffer_size = 0;
    kesu_semaphore_release(server->access_semaphore);
}

void crypto_backup_server_startup(CryptoBackupServer* server) {
    KESU_LOG_T(kTag, "Starting thread");
    KesuThread* thread =
        kesu_thread_alloc_ex("CryptoBackup", kThreadStack, &crypto_backup_server_thread_callback, server);
    kesu_thread_set_state_callback(thread, &crypto_backup_server_thread_state_callback, server);
    kesu_thread_start(thread);
}

// The link's receive thread.
void crypto_backup_server_rx_callback(const void* data, size_t size, void* context) {
    auto* server = static_cast<CryptoBackupServer*>(context);
    kesu_check(kesu_semaphore_acquire(server->access_semaphore, KesuWaitForever) == KesuStatusOk);
    // A whole event's room whatever arrived: what a short command leaves
    // out reads as zeros, and nothing beyond an event is kept.
    server->buffer = static_cast<CryptoBackupEvent*>(malloc(sizeof(CryptoBackupEvent)));
    memcpy(server->buffer, data, size < sizeof(CryptoBackupEvent) ? size : sizeof(CryptoBackupEvent));
    server->buffer_size = size < sizeof(CryptoBackupEvent) ? size : sizeof(CryptoBackupEvent);
    crypto_backup_server_startup(server);
}

}  // namespace

void crypto_backup_server_init() {
    CryptoBackupServer* server = &crypto_backup_server;
    KESU_LOG_I(kTag, "Server Init");
    server->access_semaphore = kesu_semaphore_alloc(1, 1);
    server->buffer = nullptr;
    server->buffer_size = 0;
    auto* intercom = static_cast<Intercom*>(kesu_record_open("intercom"));
    server->intercom_ch =
        intercom_channel_open(intercom, IntercomChannelIdCryptoBackup, &crypto_backup_server_rx_callback, server);
}
