// The Wi-Fi data path and the local IPv6 interface (wifi_net.h), and the
// NWP kit's hooks that this program supplies.
//
// The loop filter. The NWP hands the M4 every group-addressed frame of the
// network, its own included: the access point repeats a station's
// multicast frames to every station. While the link-local address is
// tentative, lwIP would take its own Neighbour Solicitation for the
// address, heard back, as another node claiming it, and give the address up
// as a duplicate. So until the address is preferred, a frame sent from our
// own MAC address to any other address is dropped before lwIP sees it.
#include "applications/services/network/wifi_net.h"

#include <cstring>

#include "applications/services/intercom/intercom.h"
#include "lib/kesu/core/check.h"
#include "lib/kesu/core/log.h"
#include "lwip/ethip6.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "sim/nwp/sl_net.h"
#include "sim/nwp/sl_si91x_host.h"
#include "sim/nwp/sl_wifi.h"

namespace {

constexpr const char* kTag = "WifiNet";
constexpr uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr size_t kMinimumFrame = 60;
constexpr size_t kMaximumFrame = 1514;
constexpr uint16_t kMtu = 1500;
constexpr uint8_t kNetifFlags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_IGMP | NETIF_FLAG_MLD6;
static_assert(kNetifFlags == 0x6A);
constexpr uint32_t kJoinTimeoutMs = 120000;

Wifi* instance = nullptr;

// A frame that lwIP hands over in pieces is sent as one: the IP thread is
// the only sender, so one buffer serves it (a 1514-byte array would not fit
// its stack).
uint8_t g_output_frame[kMaximumFrame];

struct InitJob {
    Wifi* wifi;
    const uint8_t* mac;
};

// The interface's link output, on the IP thread: the whole Ethernet frame
// to the air.
err_t wifi_net_tcpip_output_callback(struct netif* /*netif*/, struct pbuf* p) {
    const uint8_t* frame = static_cast<const uint8_t*>(p->payload);
    if (p->next != nullptr) {
        if (p->tot_len > sizeof g_output_frame) {
            return ERR_IF;
        }
        pbuf_copy_partial(p, g_output_frame, p->tot_len, 0);
        frame = g_output_frame;
    }
    const sl_status_t status = sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, frame, p->tot_len);
    return status == SL_STATUS_OK ? ERR_OK : ERR_IF;
}

err_t wifi_net_tcpip_netif_init_callback(struct netif* netif) {
    netif->name[0] = 'W';
    netif->name[1] = 'L';
    netif->output_ip6 = ethip6_output;
    netif->linkoutput = &wifi_net_tcpip_output_callback;
    netif->mtu = kMtu;
    netif->flags = kNetifFlags;
    return ERR_OK;
}

void init_job(void* context) {
    auto* job = static_cast<InitJob*>(context);
    netif_add(&job->wifi->netif, nullptr, &wifi_net_tcpip_netif_init_callback, &tcpip_input);
    netif_set_default(&job->wifi->netif);
    job->wifi->netif.hwaddr_len = 6;
    std::memcpy(job->wifi->netif.hwaddr, job->mac, 6);
    wifi_net_tcpip_unlock();
}

void wifi_net_tcpip_netif_status_callback(struct netif* netif) {
    const uint8_t state = netif_ip6_addr_state(netif, 0);
    KESU_LOG_D(kTag, "Netif ipv6 addr status changed: 0x%02x", state);
    if ((state & IP6_ADDR_VALID) != 0) {
        KESU_LOG_D(kTag, "IPv6 address is valid");
        kesu_semaphore_release(instance->ipv6_ready_semaphore);
    } else if (state == IP6_ADDR_DUPLICATED) {
        KESU_LOG_W(kTag, "Duplicate IPv6 address detected (possible false positive)");
        kesu_semaphore_release(instance->ipv6_ready_semaphore);
    }
}

void up_job(void* context) {
    struct netif* netif = &static_cast<Wifi*>(context)->netif;
    netif_set_up(netif);
    netif_set_link_up(netif);
    netif_set_ip6_autoconfig_enabled(netif, 1);
    netif_create_ip6_linklocal_address(netif, 1);
    wifi_net_tcpip_unlock();
}

void down_job(void* /*context*/) {
    netif_set_link_down(&instance->netif);
    netif_set_down(&instance->netif);
    wifi_net_tcpip_unlock();
}

}  // namespace

void wifi_net_tcpip_unlock() {
    kesu_semaphore_release(instance->tcpip_lock);
}

void wifi_net_tcpip_callback(tcpip_callback_fn function, void* context) {
    kesu_check(tcpip_callback(function, context) == ERR_OK);
    kesu_check(kesu_semaphore_acquire(instance->tcpip_lock, KesuWaitForever) == KesuStatusOk);
}

void wifi_net_tcpip_init(Wifi* wifi, const uint8_t mac[6]) {
    kesu_check(instance == nullptr);
    instance = wifi;
    InitJob job{wifi, mac};
    wifi_net_tcpip_callback(&init_job, &job);
}

void wifi_net_tcpip_netif_up(Wifi* wifi) {
    LOCK_TCPIP_CORE();
    netif_set_status_callback(&wifi->netif, &wifi_net_tcpip_netif_status_callback);
    UNLOCK_TCPIP_CORE();

    wifi_net_tcpip_callback(&up_job, wifi);
    const KesuStatus status = kesu_semaphore_acquire(wifi->ipv6_ready_semaphore, WIFI_NET_IPV6_WAIT_MS);

    LOCK_TCPIP_CORE();
    netif_set_status_callback(&wifi->netif, nullptr);
    UNLOCK_TCPIP_CORE();

    if (status == KesuStatusErrorTimeout) {
        KESU_LOG_W(kTag, "IPv6 configuration failed in %d ms, continuing anyway", WIFI_NET_IPV6_WAIT_MS);
    } else {
        kesu_check(status == KesuStatusOk);
    }
    KESU_LOG_I(kTag, "IPv6 link-local addr: %s", ip6addr_ntoa(netif_ip6_addr(&wifi->netif, 0)));
}

void wifi_net_tcpip_netif_down() {
    wifi_net_tcpip_callback(&down_job, nullptr);
}

void wifi_net_tcpip_input(const uint8_t* data, size_t length) {
    struct netif* netif = &instance->netif;
    if (netif_ip6_addr_state(netif, 0) != IP6_ADDR_PREFERRED) {
        const bool from_us = std::memcmp(data + 6, netif->hwaddr, 6) == 0;
        const bool to_us = std::memcmp(data, netif->hwaddr, 6) == 0;
        if (from_us && !to_us) {
            KESU_LOG_W(kTag, "Dropping packet");
            return;
        }
    }
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(length), PBUF_POOL);
    if (p == nullptr) {
        return;
    }
    pbuf_take(p, data, static_cast<u16_t>(length));
    if (netif->input(p, netif) != ERR_OK) {
        pbuf_free(p);
    }
}

void wifi_net_intercom_input(const uint8_t* data, size_t length) {
    Wifi* wifi = instance;
    const uint32_t timeout_ms = wifi->host_unreachable ? WIFI_NET_HOST_RETRY_MS : WIFI_NET_HOST_TX_TIMEOUT_MS;
    const size_t sent = intercom_tx(wifi->intercom_ch_data, data, length, timeout_ms);
    if (sent == length) {
        if (wifi->host_unreachable) {
            wifi->host_unreachable = false;
            KESU_LOG_I(kTag, "Host takes frames again (%lu dropped in all)",
                       static_cast<unsigned long>(wifi->host_drop_count));
        }
        return;
    }
    // A frame cut short (its first link frames went, the rest did not) is
    // dropped too: the host sees a piece it cannot complete and discards it.
    ++wifi->host_drop_count;
    if (!wifi->host_unreachable) {
        wifi->host_unreachable = true;
        KESU_LOG_W(kTag, "Host did not take a frame in %d ms, dropping frames for it (%lu total)",
                   WIFI_NET_HOST_TX_TIMEOUT_MS, static_cast<unsigned long>(wifi->host_drop_count));
    }
}

void wifi_net_intercom_rx_callback(const void* data, size_t size, void* context) {
    auto* wifi = static_cast<Wifi*>(context);
    const sl_status_t status = sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, data, static_cast<uint16_t>(size));
    if (status != SL_STATUS_OK) {
        ++wifi->drop_count;
        KESU_LOG_W(kTag, "Dropped packet (%lu total), reason: 0x%lX", static_cast<unsigned long>(wifi->drop_count),
                   static_cast<unsigned long>(status));
    }
}

// --- Hooks of the NWP kit --------------------------------------------------------------------

sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t /*interface*/, sl_wifi_buffer_t* buffer) {
    uint16_t available = 0;
    const auto* data = static_cast<const uint8_t*>(sl_si91x_host_get_buffer_data(buffer, 0, &available));
    kesu_check(data != nullptr && available >= SL_SI91X_FRAME_DESCRIPTOR_SIZE);
    size_t length = static_cast<size_t>(data[0] | (data[1] << 8));
    if (length < kMinimumFrame) {
        length = kMinimumFrame;
    }
    kesu_check(SL_SI91X_FRAME_DESCRIPTOR_SIZE + length <= available);
    const uint8_t* frame = data + SL_SI91X_FRAME_DESCRIPTOR_SIZE;
    const uint16_t ether_type = static_cast<uint16_t>((frame[12] << 8) | frame[13]);
    if (ether_type == kEtherTypeIpv6) {
        wifi_net_tcpip_input(frame, length);
    } else {
        wifi_net_intercom_input(frame, length);
    }
    return SL_STATUS_OK;
}

sl_status_t sl_net_wifi_client_init(sl_net_interface_t /*interface*/, const void* configuration, void* /*context*/,
                                    sl_net_event_handler_t /*event_handler*/) {
    return sl_wifi_init(static_cast<const sl_wifi_device_configuration_t*>(configuration), nullptr,
                        &sl_wifi_default_event_handler);
}

sl_status_t sl_net_wifi_client_deinit() {
    return sl_wifi_deinit();
}

sl_status_t sl_net_wifi_client_up(sl_net_interface_t /*interface*/, sl_net_profile_id_t profile_id) {
    sl_net_wifi_client_profile_t profile{};
    sl_status_t status = sl_net_get_profile(SL_NET_WIFI_CLIENT_1_INTERFACE, profile_id, &profile);
    if (status != SL_STATUS_OK) {
        return status;
    }
    status = sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &profile.config, kJoinTimeoutMs);
    if (status == SL_STATUS_OK) {
        wifi_net_tcpip_netif_up(instance);
    }
    return status;
}

sl_status_t sl_net_wifi_client_down(sl_net_interface_t /*interface*/) {
    wifi_net_tcpip_netif_down();
    return sl_wifi_disconnect(SL_WIFI_CLIENT_INTERFACE);
}

sl_status_t sl_net_wifi_ap_init(sl_net_interface_t, const void*, void*, sl_net_event_handler_t) {
    return SL_STATUS_NOT_SUPPORTED;
}

sl_status_t sl_net_wifi_ap_deinit(sl_net_interface_t) {
    return SL_STATUS_NOT_SUPPORTED;
}

sl_status_t sl_net_wifi_ap_up(sl_net_interface_t, sl_net_profile_id_t) {
    return SL_STATUS_NOT_SUPPORTED;
}

sl_status_t sl_net_wifi_ap_down(sl_net_interface_t) {
    return SL_STATUS_NOT_SUPPORTED;
}
