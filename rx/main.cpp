// tarvelrx: captures Tarvel frames and plays those addressed to this node as MIDI, to a
// destination chosen from a menu or through a virtual source; answers discovery requests.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "capture.h"
#include "delivery.h"
#include "drop_report.h"
#include "menu.h"
#include "midi.h"
#include "options.h"
#include "realtime.h"
#include "shutdown.h"

static void PrintDestinationMenu(ItemCount count, const std::string& deviceName) {
    std::fputs("===============================================\n", stderr);
    std::fputs("|| Tarvel OS X Reciever Client alpha 0.4 ||\n", stderr);
    std::fprintf(stderr, "|| Node ID: [%02x:%02x:%02x:%02x]  Interface: [%s]  ||\n", rxn1, rxn2,
                 rxn3, rxn4, gInterface.c_str());
    std::fputs("||============================================================================||\n",
               stderr);
    std::fputs("||  Send received Tarvel data to:\n", stderr);
    std::fputs("||\n", stderr);
    PrintEndpointEntries(count, MIDIGetDestination);
    std::fprintf(stderr, "||  [%d] %s\n||\n", static_cast<int>(count) + 1, deviceName.c_str());
    std::fputs("||----------------------------------------------------------------------------||\n",
               stderr);
}

// The capture, once open, for the drop report's thread: frames the kernel had no room for.
static std::atomic<pcap_t*> openCapture{nullptr};
static_assert(std::atomic<pcap_t*>::is_always_lock_free);

static std::uint64_t CaptureDrops() {
    pcap_stat stats{};
    pcap_t* capture = openCapture.load(std::memory_order_acquire);
    if (!capture || pcap_stats(capture, &stats) != 0)
        return 0;
    return std::uint64_t{stats.ps_drop} + stats.ps_ifdrop;
}

static void PublishVirtualSource(const std::string& deviceName) {
    gUseVirtualSource = 1;
    MIDIClientCreate(deviceName.c_str(), nullptr, nullptr, &gVirtualClient);
    MIDISourceCreate(gVirtualClient, deviceName.c_str(), &gVirtualSource);
}

int main(int argc, char* argv[]) {
    ParseOptions(argc, argv, receiveProgram, {&rxn1, &rxn2, &rxn3, &rxn4});
    HoldDropReportSignal();
    StartDropReports(CaptureDrops);
    const std::string deviceName = "Tarvel Virtual Device: RX - " + nodeIdText;

    // Without a MIDI system the program would run and deliver nothing: the layer has said
    // what it tried, and the program ends as the transmit client does.
    MIDIClientRef client = 0;
    if (const OSStatus status = MIDIClientCreate("Tarvel", nullptr, nullptr, &client);
        status != 0) {
        std::fprintf(stderr, "Error creating MIDI client: %d\n", status);
        return 1;
    }
    MIDIOutputPortCreate(client, "Output port", &gOutPort);

    const ItemCount destinations = MIDIGetNumberOfDestinations();
    PrintDestinationMenu(destinations, deviceName);
    const int virtualEntry = static_cast<int>(destinations) + 1;
    const int choice = ReadMenuChoice(
        "||\n||  Select the number of the MIDI out device to bind to: ", virtualEntry,
        virtualEntry);
    std::fputs(
        "||\n||----------------------------------------------------------------------------||\n",
        stderr);

    if (choice == virtualEntry)
        PublishVirtualSource(deviceName);
    gDest = MIDIGetDestination(static_cast<ItemCount>(choice - 1));
    if (!gUseVirtualSource) {
        // The first send to a destination connects to it; done now with an empty list, so
        // that the first frame is not held up by it.
        MIDIPacketListInit(gPacketList.list());
        MIDISend(gOutPort, gDest, gPacketList.list());
    }

    RequestRealtimeScheduling();
    pcap_t* capture = OpenCaptureOrExit(gInterface.c_str(), NodeId{rxn1, rxn2, rxn3, rxn4});
    openCapture.store(capture, std::memory_order_release);
    InstallInterruptHandler(capture);
    const int ended = RunCapture(capture);

    if (ended == PCAP_ERROR_BREAK && gInterrupted.load()) {
        ShutDownAfterInterrupt();
        return 0;
    }
    std::fprintf(stderr, "Error reading from Ethernet interface: %s\n", pcap_geterr(capture));
    return 1;
}
