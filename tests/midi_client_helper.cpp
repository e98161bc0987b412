// Opens one MIDI client through the MIDI services, for tests that need a second process.
//
//   midi_client_helper SERVER NAME
//
// Uses the JACK server SERVER (when JACK is the MIDI system), prints the name the client got
// on standard output, and exits 0; or exits with the status of the failed creation.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "midi.h"

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: midi_client_helper SERVER NAME\n");
        return 100;
    }
    setenv("JACK_DEFAULT_SERVER", argv[1], 1);
    MIDIClientRef client = 0;
    const OSStatus status = MIDIClientCreate(argv[2], nullptr, nullptr, &client);
    if (status != 0)
        return status;
    std::string name;
    MIDIObjectGetName(client, &name);
    std::printf("%s\n", name.c_str());
    std::fflush(stdout);
    MIDIClientDispose(client);
    return 0;
}
