// matter-node's identity: the commissionable data (passcode, discriminator,
// a fresh SPAKE2+ salt and verifier per run), device attestation from files
// (DAC, PAI, certification declaration, DAC private key) and the device
// instance information given on the command line.
#pragma once

#include <string>
#include <vector>

#include "lib/matter_core/platform.h"

namespace matter_node {

struct Identity {
    uint32_t passcode = 20202021;
    uint16_t discriminator = 3840;
    uint16_t vendorId = 0xFFF1;
    uint16_t productId = 0x8000;
    std::string vendorName = "Wren";
    std::string productName = "Wren Light";
    std::string serialNumber = "WREN-0001";
    uint16_t hardwareVersion = 1;
    std::string dacPath;
    std::string paiPath;
    std::string dacKeyPath;
    std::string cdPath;
};

// Loads the files and installs the four providers; false (with a message
// on stderr) when a file is missing or does not parse.
bool InstallProviders(const Identity& identity);

}  // namespace matter_node
