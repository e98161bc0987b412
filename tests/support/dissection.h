// Tarvel frames as Wireshark shows them: the dissector installed by `cmake --install` into a
// temporary folder, frames written to a pcap file, and tshark's view of each frame.
//
//   InstalledDissector dissector;                 // installs this build's tarvel.lua
//   if (!dissector.ready()) FAIL() << dissector.error();
//   WritePcap(path, {{frame}, {longFrame, 100}}); // the second one cut to 100 bytes
//   auto frames = Dissect(dissector.TsharkFindingIt(), path, &why);
//   frames[0].fields["tarvel.kind"], frames[0].midi[0], frames[0].info ...
//
// The folder, and everything in it, goes with the fixture.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "midi_lists.h"

bool TsharkInstalled();

// This build's dissector installed twice under a temporary folder: for prefix /usr (into
// DESTDIR), where Debian's Wireshark finds it, and for another prefix, where it is loaded
// with -X lua_script.
class InstalledDissector {
  public:
    InstalledDissector();
    ~InstalledDissector();
    InstalledDissector(const InstalledDissector&) = delete;
    InstalledDissector& operator=(const InstalledDissector&) = delete;

    bool ready() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Wireshark's global Lua plugin folder, as `tshark -G folders` names it.
    const std::string& globalLuaFolder() const { return globalLuaFolder_; }
    // Where the prefix-/usr install put the file, without DESTDIR, and with it.
    const std::string& usrFile() const { return usrFile_; }
    const std::string& usrFileInDestdir() const { return usrFileInDestdir_; }
    // The install for a prefix Wireshark does not search: the file's path.
    const std::string& otherPrefixFile() const { return otherPrefixFile_; }

    // tshark with a home of its own whose personal Lua plugin folder is the folder the
    // prefix-/usr install filled: Wireshark finds the dissector by itself, as it does there.
    std::vector<std::string> TsharkFindingIt() const;
    // tshark with -X lua_script: and the other prefix's file, with the same empty settings.
    std::vector<std::string> TsharkWithScript() const;

    const std::string& folder() const { return folder_; }

  private:
    std::string folder_;
    std::string error_;
    std::string globalLuaFolder_, usrFile_, usrFileInDestdir_, otherPrefixFile_;
};

// One frame for a pcap file: its bytes on the wire, of which the capture kept `captured`.
struct PcapFrame {
    Bytes bytes;
    std::size_t captured = SIZE_MAX;
};

bool WritePcap(const std::string& path, const std::vector<PcapFrame>& frames);

// One frame as tshark dissected it.
struct DissectedFrame {
    bool tarvel = false;                       // the Tarvel dissector took the frame
    std::map<std::string, std::string> fields; // tarvel.* values at the top of its tree
    // Each MIDI message subtree, its tarvel.midi.* fields in tree order, then "+name" for each
    // protocol subtree in it (Wireshark's own sysex dissector): "status=0x90 channel=1".
    std::vector<std::string> midi;
    std::vector<std::string> experts; // expert info messages anywhere in the frame
    std::vector<std::string> luaErrors;
    std::string info; // the Info column
};

// Runs tshark (argv from InstalledDissector) over the file: every frame in order, or nothing
// with the reason in why.
std::optional<std::vector<DissectedFrame>> Dissect(const std::vector<std::string>& tshark,
                                                   const std::string& pcap, std::string* why);

// The frames in which tshark reports a Lua error, as "frame N: the error", and in framesRead
// how many frames it read: the light check for many frames. Nothing when tshark fails.
std::optional<std::vector<std::string>> FramesWithLuaErrors(const std::vector<std::string>& tshark,
                                                            const std::string& pcap,
                                                            std::size_t* framesRead,
                                                            std::string* why);

// The fields at the top of a frame's tree as tshark prints them, for comparing with
// DissectedFrame::fields; empty bytes give no field, as they do in tshark.
std::map<std::string, std::string> TarvelFields(const std::string& node, int lengthByte,
                                                std::size_t payloadLength, const Bytes& payload,
                                                const Bytes& padding, const std::string& kind);

// "aa:bb:cc", as tshark prints byte fields.
std::string Hex(const Bytes& bytes);
