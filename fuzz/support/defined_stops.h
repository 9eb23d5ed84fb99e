// The stops the firmware makes on purpose, for the firmware targets
// (firmware_target.h): a host payload that breaks its channel's contract
// fails a check, and a receive side that stalls mid-frame ends in the link
// watchdog's stop. Each names the functions its check may sit in: the one
// that holds it and those the compiler may inline that one into.
#pragma once

#include <vector>

#include "fuzz/support/firmware_target.h"

namespace wren::fuzz {

// What a host can stop the firmware with over the link.
inline std::vector<DefinedStop> link_defined_stops() {
    const char* const rx = "IntercomRxSrv";
    return {
        // Meta: a size other than 2, a ready for channel 11 or above, type 1.
        {"kesu_check failed", {"intercom_meta_channel_data", "intercom_meta_channel_ready"}, rx},
        {"Invalid IntercomMetaType value", {"intercom_meta_channel_data"}, rx},
        // Cli: a length that disagrees with the frame, Spawn or Disconnect
        // with a payload, type 3, and a Spawn while a shell is connected.
        {"kesu_check failed", {"cli_intercom_intercom_rx_callback"}, rx},
        {"kesu_assert failed", {"cli_intercom_parse_status", "cli_intercom_intercom_rx_callback"}, rx},
        {"Invalid CliIntercom message type", {"cli_intercom_intercom_rx_callback"}, rx},
        {"kesu_check failed",
         {"cli_intercom_handle_spawn", "cli_intercom_drain_rx_to_pipe", "cli_intercom_msg_handler",
          "cli_intercom_intercom_rx_handler", "cli_intercom_pend_drain", "cli_intercom_pipe_space_freed"},
         "CliIntercomSrv"},
        // StatusLights: a size other than 12, an id past the table, a preset
        // above 4, a brightness outside 0..1.
        {"kesu_check failed", {"status_lights_intercom_rx_callback"}, rx},
        {"kesu_check failed",
         {"status_lights_queue_callback", "status_lights_do_run_preset", "status_lights_do_set_brightness"},
         "StatusLightsSrv"},
        // A frame begun and never finished, or a receive callback that
        // holds the receive thread too long.
        {"Stop condition reached", {"intercom_watchdog_timer_callback"}, "IntercomWatchdogSrv"},
    };
}

// The shell's own: the command that halts the chip on purpose.
inline DefinedStop shell_crash_command_stop() {
    return {"Crash CLI command invoked", {"crash_cli_command"}, "crash"};
}

}  // namespace wren::fuzz
