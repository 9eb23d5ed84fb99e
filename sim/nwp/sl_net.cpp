// The kit's network layer (sl_net.h): profiles in the kit's memory,
// credentials in the NWP, and the interface calls that the program's hooks
// carry out.
#include "sim/nwp/sl_net.h"

#include <cstring>

#include "sim/nwp/nwp_kit.h"
#include "sim/nwp/nwp_wifi_protocol.h"

using namespace wren::sim::nwp;

namespace {

// One stored profile. `set` tells a slot that was never written apart from one holding a stored
// profile.
struct ProfileSlot {
    bool set = false;
    sl_net_wifi_client_profile_t profile{};
};

// Indexed by profile id. sl_net_set_profile writes a slot and sl_net_get_profile reads it, and
// neither involves the NWP.
ProfileSlot g_profiles[SL_NET_PROFILE_COUNT];

}  // namespace

sl_status_t sl_net_init(sl_net_interface_t interface, const void* configuration, void* network_context,
                        sl_net_event_handler_t event_handler) {
    // Each known interface goes to the program's matching hook, and the hook's status is returned
    // unchanged. Any other value returns SL_STATUS_NOT_SUPPORTED without calling a hook.
    switch (interface) {
        case SL_NET_WIFI_CLIENT_1_INTERFACE:
            return sl_net_wifi_client_init(interface, configuration, network_context, event_handler);
        case SL_NET_WIFI_AP_1_INTERFACE:
            return sl_net_wifi_ap_init(interface, configuration, network_context, event_handler);
        default:
            return SL_STATUS_NOT_SUPPORTED;
    }
}

sl_status_t sl_net_deinit(sl_net_interface_t interface) {
    switch (interface) {
        case SL_NET_WIFI_CLIENT_1_INTERFACE:
            // The client's deinit hook takes no arguments, unlike the access point's.
            return sl_net_wifi_client_deinit();
        case SL_NET_WIFI_AP_1_INTERFACE:
            return sl_net_wifi_ap_deinit(interface);
        default:
            return SL_STATUS_NOT_SUPPORTED;
    }
}

sl_status_t sl_net_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id) {
    switch (interface) {
        case SL_NET_WIFI_CLIENT_1_INTERFACE:
            return sl_net_wifi_client_up(interface, profile_id);
        case SL_NET_WIFI_AP_1_INTERFACE:
            return sl_net_wifi_ap_up(interface, profile_id);
        default:
            return SL_STATUS_NOT_SUPPORTED;
    }
}

sl_status_t sl_net_down(sl_net_interface_t interface) {
    switch (interface) {
        case SL_NET_WIFI_CLIENT_1_INTERFACE:
            return sl_net_wifi_client_down(interface);
        case SL_NET_WIFI_AP_1_INTERFACE:
            return sl_net_wifi_ap_down(interface);
        default:
            return SL_STATUS_NOT_SUPPORTED;
    }
}

sl_status_t sl_net_set_profile(sl_net_interface_t interface, sl_net_profile_id_t profile_id,
                               const sl_net_wifi_client_profile_t* profile) {
    // The checks run in this order, so an access-point interface with a null profile gets
    // SL_STATUS_NOT_SUPPORTED, not SL_STATUS_NULL_POINTER.
    if (interface != SL_NET_WIFI_CLIENT_1_INTERFACE) {
        return SL_STATUS_NOT_SUPPORTED;
    }
    if (profile == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    if (profile_id >= SL_NET_PROFILE_COUNT) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    // Storing to the same id again replaces the earlier profile.
    g_profiles[profile_id].profile = *profile;
    g_profiles[profile_id].set = true;
    return SL_STATUS_OK;
}

sl_status_t sl_net_get_profile(sl_net_interface_t interface, sl_net_profile_id_t profile_id,
                               sl_net_wifi_client_profile_t* profile) {
    if (interface != SL_NET_WIFI_CLIENT_1_INTERFACE) {
        return SL_STATUS_NOT_SUPPORTED;
    }
    if (profile == nullptr) {
        return SL_STATUS_NULL_POINTER;
    }
    if (profile_id >= SL_NET_PROFILE_COUNT) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    // A slot that was never set gives SL_STATUS_NOT_FOUND and leaves *profile as it was.
    if (!g_profiles[profile_id].set) {
        return SL_STATUS_NOT_FOUND;
    }
    *profile = g_profiles[profile_id].profile;
    return SL_STATUS_OK;
}

sl_status_t sl_net_set_credential(sl_net_credential_id_t id, sl_net_credential_type_t type, const void* credential,
                                  uint32_t credential_length) {
    // A null credential passes when its length is 0, and then nothing is copied.
    if (credential == nullptr && credential_length > 0) {
        return SL_STATUS_NULL_POINTER;
    }
    // Only PSK credentials of at most 64 bytes are accepted, so the length fits the 8-bit field.
    // The id is passed to the NWP without a check here.
    if (type != SL_NET_WIFI_PSK || credential_length > SL_NET_CREDENTIAL_MAX) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    CredentialRequest request{};
    request.id = id;
    request.type = type;
    request.length = static_cast<uint8_t>(credential_length);
    if (credential_length > 0) {
        std::memcpy(request.data, credential, credential_length);
    }
    // The wipe below runs whatever the status is.
    const sl_status_t status = kit_command(kCommandWifiSetCredential, kit_bytes(request));
    // The request held the secret: it does not stay on the stack.
    volatile uint8_t* wipe = request.data;
    // The whole data array is cleared, not just the credential's bytes. The volatile pointer keeps
    // these stores from being dropped.
    for (size_t i = 0; i < sizeof request.data; ++i) {
        wipe[i] = 0;
    }
    return status;
}
