// The storage test image: a small firmware for end-to-end tests of the
// co-processor's persistent storage, before the firmware's Wi-Fi service
// exists to start the network processor.
//
// It boots the kernel layer and the hardware abstraction as the firmware
// does, starts the link's services, and in place of the Wi-Fi service a
// thread that boots the NWP and publishes the record "wifi"; then the NVM
// service's and the platform info report's start-up hooks as the boot runs
// them, and "NvmWriter":
//
// - at start it checks what the store holds: a counter (key 0x10200) says
//   how many steps were completed; each of eight objects (keys 0x10100 +
//   slot, 116, 4092, 8, 300, 2000, 777, 1500 and 64 bytes) holds the newest
//   step of its slot, its first four bytes the step's number and the rest a
//   pattern of that number, written whole or not at all. It logs
//   "nvm-image: counter <n>, <k> objects whole, consistent" (or a line with
//   "MISMATCH" saying what is wrong), "nvm-image: the 116-byte object of
//   step <s> read back whole" when slot 0 holds one, and what the store
//   repaired when it opened;
// - then it goes on from that step for ever: step n writes slot n mod 8,
//   then raises the counter to n + 1, and logs "nvm-image: step <n> done".
//
// A power cut or a killed process at any point leaves the store with every
// completed step and at most the step in progress half done: the next
// start's check says whether that holds.
#pragma once

// The image's entry, in place of the firmware's main. Does not return.
int storage_image_main();
