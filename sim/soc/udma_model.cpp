/*
 * Models the µDMA controller's registers and how it moves single items between the UARTs' data
 * registers and RAM. Register writes that can change which channels may run call
 * request_changed(), which schedules one zero-delay serve event. serve() then walks the channels
 * in ascending order, and serve_channel() moves items for as long as the UART's request stays
 * active, writing the descriptor's control word back after each item. Bus addresses are used
 * directly as host pointers, so the descriptor table and each buffer are bounded with
 * ram_reachable() before use. A misprogrammed register or descriptor halts the engine with a
 * message.
 */
#include "sim/soc/udma_model.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "sim/soc/clock.h"
#include "sim/soc/clock_model.h"
#include "sim/soc/uart_model_impl.h"

// The program image's bounds, from the linker.
extern "C" char __executable_start[];
extern "C" char _end[];

namespace wren::sim::soc {

namespace {

// The UDMA_HCLK bit of the M4 gate set 2 register; bus_clock_on() tests it on every register
// access and before any transfer.
constexpr uint32_t kGate2UdmaHclk = 1u << 3;
constexpr uint32_t kTableAlignment = 1024;
// Alternate descriptors start 32 × 16 = 512 bytes after the table base, so a whole table spans
// 1024 bytes.
constexpr uint32_t kAlternateOffset = kSocUdmaChannels * 16;
constexpr uint32_t kDescriptorBytes = 16;
// The status register reports the channel count less one (31) from this bit upward.
constexpr uint32_t kStatusChannelsShift = 16;

// Control word fields.
constexpr uint32_t kTypeMask = 0x7;
constexpr uint32_t kCountShift = 4;
// The items - 1 field, bits 4 to 13: a value of 9 means 10 items.
constexpr uint32_t kCountMask = 0x3FFu << kCountShift;
constexpr uint32_t kSrcWidthShift = 24;
constexpr uint32_t kSrcIncrementShift = 26;
constexpr uint32_t kDstWidthShift = 28;
constexpr uint32_t kDstIncrementShift = 30;
// An increment field of 3 keeps the address fixed; smaller values give the step as a power of two
// (0 byte, 1 halfword, 2 word).
constexpr uint32_t kIncrementNone = 3;
constexpr uint32_t kTypeStop = 0;
constexpr uint32_t kTypeSimple = 1;

// Which UART request each channel serves.
struct Requester {
    SocUartId uart;
    bool transmit;  // true: memory to the UART; false: the UART to memory
};
// Channels 24 to 27 index kRequesters in order: USART0 receive and transmit, then UART1 receive
// and transmit.
constexpr int kFirstUartChannel = 24;
constexpr Requester kRequesters[4] = {
    {SocUartUsart0, false},
    {SocUartUsart0, true},
    {SocUartUart1, false},
    {SocUartUart1, true},
};

// Returns null for any channel outside 24 to 27, including channels below 24, whose index comes
// out negative.
const Requester* requester(unsigned channel) {
    const int index = static_cast<int>(channel) - kFirstUartChannel;
    return index >= 0 && index < 4 ? &kRequesters[index] : nullptr;
}

// Formats with at least eight hex digits, for halt messages.
std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(value));
    return text;
}

// A bus address is taken as the host address itself, which works because the program image lies
// below 4 GiB.
uint8_t* host_pointer(uint32_t address) {
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
}

// memcpy places no alignment demand on the descriptor address.
uint32_t load32(uint32_t address) {
    uint32_t value;
    std::memcpy(&value, host_pointer(address), sizeof value);
    return value;
}

void store32(uint32_t address, uint32_t value) {
    std::memcpy(host_pointer(address), &value, sizeof value);
}

}  // namespace

// One controller per process, built on first use.
UdmaModel& udma_model() {
    static UdmaModel model;
    return model;
}

// True when [address, address + size) lies inside the program image and the image itself ends
// within the 32-bit bus space; the last test rejects a range whose end wraps. Example: a 1024-byte
// table at the image start passes, and one starting 512 bytes before the image end fails.
bool UdmaModel::ram_reachable(uint64_t address, uint64_t size) {
    const auto start = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(__executable_start));
    const auto end = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(_end));
    return end <= (uint64_t{1} << 32) && address >= start && address + size <= end && address + size >= address;
}

// The pending serve event is cancelled only while an engine exists and only on the engine it was
// scheduled on; then every field returns to its initial value.
void UdmaModel::reset() {
    if (serve_event_ != 0 && engine_exists() && events_engine_ == &engine()) {
        engine().cancel(serve_event_);
    }
    *this = UdmaModel();
}

bool UdmaModel::bus_clock_on() const {
    return (clock_model().gates(SocClockRegisterM4GateSet2) & kGate2UdmaHclk) != 0;
}

void UdmaModel::check_bus_clock(const char* access) const {
    if (!bus_clock_on()) {
        engine().halt(std::string("udma: register ") + access + " with the controller's clock gate UDMA_HCLK off");
    }
}

// Each set/clear register pair reads back the same bitmask; the software request and error clear
// registers read 0.
uint32_t UdmaModel::read(SocUdmaRegister reg) {
    check_bus_clock("read");
    switch (reg) {
        case SocUdmaRegisterStatus:
            return (config_ & kSocUdmaConfigEnable) | ((kSocUdmaChannels - 1) << kStatusChannelsShift);
        case SocUdmaRegisterConfig:
            return config_;
        case SocUdmaRegisterControlBasePointer:
            return control_base_;
        case SocUdmaRegisterAlternateControlBasePointer:
            return control_base_ + kAlternateOffset;
        case SocUdmaRegisterSoftwareRequest:
        case SocUdmaRegisterErrorClear:
            return 0;
        case SocUdmaRegisterUseBurstSet:
        case SocUdmaRegisterUseBurstClear:
            return use_burst_;
        case SocUdmaRegisterRequestMaskSet:
        case SocUdmaRegisterRequestMaskClear:
            return request_mask_;
        case SocUdmaRegisterEnableSet:
        case SocUdmaRegisterEnableClear:
            return enabled_;
        case SocUdmaRegisterPrimaryAlternateSet:
        case SocUdmaRegisterPrimaryAlternateClear:
            return alternate_;
        case SocUdmaRegisterPrioritySet:
        case SocUdmaRegisterPriorityClear:
            return priority_;
        case SocUdmaRegisterConfigControl:
            return config_control_;
        case SocUdmaRegisterSkipDescriptorFetch:
            return skip_fetch_;
        case SocUdmaRegisterPeripheralRequestEnable:
            return peripheral_request_enable_;
        case SocUdmaRegisterDoneStatus:
            return done_;
    }
    // Reached only for a value outside the enumeration, since every named register returns above.
    engine().halt("udma: read of an unknown register " + std::to_string(reg));
}

// Writes that can change which channels run (configuration, base pointer, masks, enables,
// primary/alternate, config control, request routing) break out to request_changed(); the others
// return without it.
void UdmaModel::write(SocUdmaRegister reg, uint32_t value) {
    check_bus_clock("write");
    switch (reg) {
        case SocUdmaRegisterStatus:
        case SocUdmaRegisterAlternateControlBasePointer:
            return;  // read-only
        case SocUdmaRegisterConfig:
            config_ = value & kSocUdmaConfigEnable;
            break;
        case SocUdmaRegisterControlBasePointer:
            // The table must be 1024-aligned and lie wholly in reachable RAM, both halves: 1024
            // bytes from the base.
            if (value % kTableAlignment != 0) {
                engine().halt("udma: control base pointer " + hex(value) + " is not aligned to 1024 bytes");
            }
            if (!ram_reachable(value, 2 * kAlternateOffset)) {
                engine().halt("udma: control base pointer " + hex(value) + " is not in RAM the controller reaches");
            }
            control_base_ = value;
            break;
        case SocUdmaRegisterSoftwareRequest:
            // Writing zero is accepted and does nothing.
            if (value != 0) {
                engine().halt("udma: software requests (memory-to-memory transfers) are not modelled");
            }
            return;
        case SocUdmaRegisterUseBurstSet:
            use_burst_ |= value;
            return;
        case SocUdmaRegisterUseBurstClear:
            use_burst_ &= ~value;
            return;
        case SocUdmaRegisterRequestMaskSet:
            request_mask_ |= value;
            break;
        case SocUdmaRegisterRequestMaskClear:
            request_mask_ &= ~value;
            break;
        case SocUdmaRegisterEnableSet:
            enabled_ |= value;
            break;
        case SocUdmaRegisterEnableClear:
            enabled_ &= ~value;
            break;
        case SocUdmaRegisterPrimaryAlternateSet:
            alternate_ |= value;
            break;
        case SocUdmaRegisterPrimaryAlternateClear:
            alternate_ &= ~value;
            break;
        case SocUdmaRegisterPrioritySet:
            priority_ |= value;
            return;
        case SocUdmaRegisterPriorityClear:
            priority_ &= ~value;
            return;
        case SocUdmaRegisterErrorClear:
            return;
        case SocUdmaRegisterConfigControl:
            config_control_ = value & kSocUdmaConfigControlSingleRequest;
            break;
        case SocUdmaRegisterSkipDescriptorFetch:
            skip_fetch_ = value;
            return;
        case SocUdmaRegisterPeripheralRequestEnable:
            peripheral_request_enable_ = value;
            break;
        case SocUdmaRegisterDoneStatus:
            // Write one to clear: only the bits set in value are cleared.
            done_ &= ~value;
            return;
        default:
            engine().halt("udma: write of an unknown register " + std::to_string(reg));
    }
    request_changed();
}

// Returns the bytes left of the first enabled, routed, unmasked receive channel of uart, read from
// its current primary or alternate descriptor. Example: a count field of 9 and a source width of 1
// give (9 + 1) << 1 = 20 bytes. A Stop or any other non-Simple descriptor gives 0.
uint32_t UdmaModel::receive_bytes_left(SocUartId uart) const {
    // Without an enabled controller, a descriptor table or the bus clock, no channel can move
    // anything.
    if ((config_ & kSocUdmaConfigEnable) == 0 || control_base_ == 0 || !bus_clock_on()) {
        return 0;
    }
    for (unsigned channel = 0; channel < kSocUdmaChannels; ++channel) {
        const Requester* peripheral = requester(channel);
        const uint32_t bit = 1u << channel;
        if (peripheral == nullptr || peripheral->uart != uart || peripheral->transmit ||
            (enabled_ & peripheral_request_enable_ & ~request_mask_ & bit) == 0) {
            continue;
        }
        // The alternate bit selects the table's second half, and each channel's descriptor is 16
        // bytes further in: channel 24's primary sits at base + 384.
        const uint32_t descriptor =
            control_base_ + ((alternate_ & bit) != 0 ? kAlternateOffset : 0) + channel * kDescriptorBytes;
        const uint32_t control = load32(descriptor + 8);
        if ((control & kTypeMask) != kTypeSimple) {
            return 0;
        }
        const uint32_t items = ((control & kCountMask) >> kCountShift) + 1;
        return items << ((control >> kSrcWidthShift) & 3);
    }
    return 0;
}

// Merges any number of calls at one instant into a single serve event: a call while one is pending
// is absorbed, and a call with no runnable channel schedules nothing.
void UdmaModel::request_changed() {
    const uint32_t runnable = enabled_ & peripheral_request_enable_ & ~request_mask_;
    if (runnable == 0 || serve_event_ != 0) {
        return;
    }
    // The controller works beside the core: the items move once the caller
    // (a register write of the firmware, a UART event) is done.
    events_engine_ = &engine();
    serve_event_ = engine().schedule_in(0, [this] {
        // Cleared first, so that request_changed() calls made while serving can schedule the next
        // round.
        serve_event_ = 0;
        serve();
    });
}

// Peripheral requests are served only with the controller enabled, single requests accepted and
// the bus clock on; otherwise nothing moves until a later request_changed() schedules another
// round. Each channel is run until its request drops or its cycle ends.
void UdmaModel::serve() {
    if ((config_ & kSocUdmaConfigEnable) == 0 || (config_control_ & kSocUdmaConfigControlSingleRequest) == 0 ||
        !bus_clock_on()) {
        return;
    }
    for (unsigned channel = 0; channel < kSocUdmaChannels; ++channel) {
        const uint32_t bit = 1u << channel;
        if ((enabled_ & peripheral_request_enable_ & ~request_mask_ & bit) != 0) {
            serve_channel(channel);
        }
    }
}

// Moves items for one channel at the current instant. The descriptor is checked before any item
// moves: the UART side must be its data register at a fixed address, and the memory side counts up
// to its end address.
void UdmaModel::serve_channel(unsigned channel) {
    const Requester* peripheral = requester(channel);
    if (peripheral == nullptr) {
        return;  // no peripheral request reaches this channel
    }
    // Each dma_write() or dma_read() changes the UART's FIFO, so the request is checked again
    // before every item.
    UartPort& uart = uart_port(peripheral->uart);
    auto request_active = [&] { return peripheral->transmit ? uart.dma_tx_request() : uart.dma_rx_request(); };
    if (!request_active()) {
        return;
    }

    const uint32_t bit = 1u << channel;
    const uint32_t descriptor =
        control_base_ + ((alternate_ & bit) != 0 ? kAlternateOffset : 0) + channel * kDescriptorBytes;
    // Named only when the channel is misprogrammed: this runs for every
    // item moved.
    auto what = [&] {
        return "udma: channel " + std::to_string(channel) + " (" + uart.info().name +
               (peripheral->transmit ? " transmit" : " receive") + ")";
    };
    if (control_base_ == 0) {
        engine().halt(what() + " runs with no descriptor table");
    }
    const uint32_t src_end = load32(descriptor);
    const uint32_t dst_end = load32(descriptor + 4);
    uint32_t control = load32(descriptor + 8);

    const uint32_t type = control & kTypeMask;
    if (type == kTypeStop) {
        // A stopped descriptor ends the channel without a transfer.
        enabled_ &= ~bit;
        return;
    }
    if (type != kTypeSimple) {
        engine().halt(what() + ": cycle type " + std::to_string(type) + " is not a Stop or Simple transfer");
    }
    const uint32_t src_width = (control >> kSrcWidthShift) & 3;
    const uint32_t src_increment = (control >> kSrcIncrementShift) & 3;
    const uint32_t dst_width = (control >> kDstWidthShift) & 3;
    const uint32_t dst_increment = (control >> kDstIncrementShift) & 3;
    if (src_width == 3 || dst_width == 3) {
        engine().halt(what() + ": reserved data width");
    }
    if (src_width != dst_width) {
        engine().halt(what() + ": source and destination widths differ");
    }
    // A step smaller than the item would make items overlap: halfword items with a byte increment
    // halt.
    if ((src_increment != kIncrementNone && src_increment < src_width) ||
        (dst_increment != kIncrementNone && dst_increment < dst_width)) {
        engine().halt(what() + ": an address increment is smaller than the data width");
    }

    // The UART's side must be its data register, fixed; the memory side
    // must lie in RAM for every item of the cycle.
    uint32_t items_left = ((control & kCountMask) >> kCountShift) + 1;
    const uint32_t uart_data = uart.info().bus_base + SocUartRegisterData;
    const uint32_t item_bytes = 1u << src_width;
    const uint32_t uart_end = peripheral->transmit ? dst_end : src_end;
    const uint32_t uart_increment = peripheral->transmit ? dst_increment : src_increment;
    const uint32_t memory_end = peripheral->transmit ? src_end : dst_end;
    const uint32_t memory_increment = peripheral->transmit ? src_increment : dst_increment;
    if (uart_end != uart_data || uart_increment != kIncrementNone) {
        engine().halt(what() + ": the " + (peripheral->transmit ? "destination" : "source") + " " + hex(uart_end) +
                      " is not the UART's data register " + hex(uart_data) + ", fixed");
    }
    // The span runs from the first item to the last, and the memory end address is the last
    // item's. Example: 4 bytes with a byte increment give a span of 3, so the bytes from end - 3
    // to end are checked. The span > memory_end test keeps the subtraction from wrapping.
    const uint64_t span = memory_increment == kIncrementNone ? 0 : uint64_t{items_left - 1} << memory_increment;
    if (span > memory_end || !ram_reachable(memory_end - span, span + item_bytes)) {
        engine().halt(what() + ": the buffer ending at " + hex(memory_end) + " is not in RAM the controller reaches");
    }

    while (request_active()) {
        // The next item sits (items_left - 1) steps before the end, so items run upward: with 4
        // items and byte steps, the first goes to end - 3 and the last to end.
        const uint32_t offset =
            memory_increment == kIncrementNone ? 0 : static_cast<uint32_t>(items_left - 1) << memory_increment;
        uint8_t* memory = host_pointer(memory_end - offset);
        if (peripheral->transmit) {
            uint8_t byte;
            std::memcpy(&byte, memory, 1);  // the UART takes the item's low byte
            uart.dma_write(byte);
        } else {
            // The received byte fills the item's first byte, and the rest of a halfword or word
            // item is zeroed.
            uint8_t item[4] = {uart.dma_read(), 0, 0, 0};
            std::memcpy(memory, item, item_bytes);
        }
        ++items_moved_;
        --items_left;
        if (items_left == 0) {
            // End of the cycle: Stop type and no items left written back,
            // the channel disabled, done reported.
            store32(descriptor + 8, control & ~(kTypeMask | kCountMask));
            enabled_ &= ~bit;
            done_ |= bit;
            // Interrupt 33 is raised in the CPU model's exception numbering, offset from the first
            // IRQ.
            engine().cpu().raise(exception::kFirstIrq + kSocUdmaInterrupt);
            return;
        }
        // The count field holds items - 1, so the remaining count is written back after each item;
        // the next serve reads the descriptor again and carries on from there.
        control = (control & ~kCountMask) | ((items_left - 1) << kCountShift);
        store32(descriptor + 8, control);
    }
}

}  // namespace wren::sim::soc
