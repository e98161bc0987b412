// tarveltx: publishes a virtual MIDI destination, lets the user pick one MIDI source, and
// sends every MIDI packet from either as a Tarvel frame. The frames are built and sent by
// handlemidiin on the MIDI system's thread; this thread only sets things up, then sleeps.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drop_report.h"
#include "ethernet_address.h"
#include "handlemidiin.h"
#include "menu.h"
#include "midi.h"
#include "node_id.h"
#include "options.h"
#include "raw_socket.h"
#include "realtime.h"

static constexpr char deviceNamePrefix[] = "Tarvel Virtual Device: TX - ";
static constexpr char doubleRule[] =
    "||============================================================================||\n";
static constexpr char singleRule[] =
    "||----------------------------------------------------------------------------||\n";

// "Tarvel Virtual Device: TX - " and the node-ID text, in zero-filled memory one byte longer
// than the text; it names the virtual destination for the life of the process. Null when the
// memory cannot be had.
static char* BuildDeviceName() {
    const std::size_t prefixLength = sizeof deviceNamePrefix - 1;
    char* name = static_cast<char*>(std::calloc(prefixLength + nodeIdText.size() + 1, 1));
    if (name != nullptr) {
        std::memcpy(name, deviceNamePrefix, prefixLength);
        std::memcpy(name + prefixLength, nodeIdText.data(), nodeIdText.size());
    }
    return name;
}

// The device client and its virtual destination. From here on MIDI that any application
// sends to the destination reaches handlemidiin, even while the menu waits.
static void PublishVirtualDestination(char* deviceName) {
    MIDIClientRef deviceClient = 0;
    OSStatus status = MIDIClientCreate(deviceName, nullptr, nullptr, &deviceClient);
    if (status != 0) {
        std::fprintf(stderr, "Error creating MIDI client: %d\n", status);
        std::exit(status);
    }
    MIDIEndpointRef virtualDestination = 0;
    status = MIDIDestinationCreate(deviceClient, deviceName, handlemidiin, deviceName,
                                   &virtualDestination);
    if (status != 0) {
        std::fprintf(stderr, "Error creating virtual endpoint: %d\n", status);
        std::exit(status);
    }
}

// The client "Tarvel" and its input port, through which the chosen source is heard. Their
// statuses are not checked: without them only the virtual destination feeds the network.
static MIDIPortRef CreateInputPort() {
    MIDIClientRef portClient = 0;
    MIDIClientCreate("Tarvel", nullptr, nullptr, &portClient);
    MIDIPortRef inputPort = 0;
    MIDIInputPortCreate(portClient, "Input", handlemidiin, nullptr, &inputPort);
    return inputPort;
}

static void PrintSourceMenu(ItemCount sourceCount, const char* deviceName) {
    std::fputs("===============================================\n", stderr);
    std::fputs("||  Tarvel OS X Transmit Client          ||\n", stderr);
    std::fprintf(stderr, "||  Node ID: [%02x:%02x:%02x:%02x]  Interface: [%s] ||\n", txn1, txn2,
                 txn3, txn4, gInterface.c_str());
    std::fputs(doubleRule, stderr);
    std::fputs("||  Broadcast data from device number:\n", stderr);
    std::fputs("||\n", stderr);
    PrintEndpointEntries(sourceCount, MIDIGetSource);
    std::fprintf(stderr, "||  [%d] %s\n", static_cast<int>(sourceCount) + 1, deviceName);
    std::fprintf(stderr, "||\n%s", singleRule);
}

// The number of the chosen menu entry; the last one, N + 1, is the virtual destination alone.
static int ReadSourceChoice(ItemCount sourceCount) {
    const int sources = static_cast<int>(sourceCount);
    const int choice = ReadMenuChoice(
        "||\n||  Select the number of the MIDI device to bind to: ", sources + 1, sources);
    std::fputs(singleRule, stderr);
    return choice;
}

// The socket on the -i interface; the messages come from OpenRawSocket. Opening it publishes
// fd to handlemidiin, after MACAddress is final.
static void OpenNetwork() {
    if (OpenRawSocket(gInterface.c_str()) != RawSocketOpen::bound)
        std::exit(1);
}

int main(int argc, char* argv[]) {
    ParseOptions(argc, argv, transmitProgram, {&txn1, &txn2, &txn3, &txn4});
    HoldDropReportSignal();
    StartDropReports(nullptr);

    char* deviceName = BuildDeviceName();
    if (deviceName == nullptr)
        return 1;
    PublishVirtualDestination(deviceName);
    const MIDIPortRef inputPort = CreateInputPort();

    const ItemCount sourceCount = MIDIGetNumberOfSources();
    PrintSourceMenu(sourceCount, deviceName);
    const int choice = ReadSourceChoice(sourceCount);

    RequestRealtimeScheduling();
    LookUpMACAddress();
    OpenNetwork();

    // The virtual entry is one past the last source: no endpoint, nothing is connected.
    MIDIPortConnectSource(inputPort, MIDIGetSource(static_cast<ItemCount>(choice - 1)), nullptr);

    for (;;)
        sleep(1);
}
