// The installed dissector, pcap files and tshark's reading of them.
#include "dissection.h"

#include <pcap/pcap.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <system_error>

#include "run_program.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// PATH directories are searched in order and the first executable match wins. An unset PATH falls
// back to /usr/bin:/bin, and "" means the program was not found.
std::string FindProgram(const char* name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    return "";
}

// Failure messages are cut to 2000 characters, with "..." added.
std::string Trimmed(const std::string& text) {
    return text.size() > 2000 ? text.substr(0, 2000) + "..." : text;
}

} // namespace

bool TsharkInstalled() {
    return !FindProgram("tshark").empty();
}

// Each failing step sets error_ and returns, leaving later members empty. Once mkdtemp succeeds,
// the destructor removes the folder whatever happened afterwards.
InstalledDissector::InstalledDissector() {
    // mkdtemp replaces the XXXXXX in place with a unique name and creates the folder.
    char name[] = "/tmp/tarvel-dissector-XXXXXX";
    if (!mkdtemp(name)) {
        error_ = "cannot make a temporary folder";
        return;
    }
    folder_ = name;
    if (!TsharkInstalled()) {
        error_ = "tshark is not installed (scripts/install-deps installs it)";
        return;
    }

    // Where this Wireshark looks for Lua plugins of the whole machine.
    const ProgramResult folders = RunProgram({"tshark", "-G", "folders"}, {}, 30s);
    std::smatch found;
    // The capture is the rest of the line after the label and any blanks.
    if (!std::regex_search(folders.out, found, std::regex("Global Lua Plugins:[ \t]*([^\n]*)"))) {
        error_ = "tshark -G folders names no global Lua plugin folder: " + folders.out;
        return;
    }
    globalLuaFolder_ = found[1].str();

    // As a package build installs it (prefix /usr, into DESTDIR), and into a prefix of the
    // test's own, the way the README's default /usr/local install does.
    const auto install = [&](std::vector<std::string> argv) {
        const std::vector<std::string> tail{CMAKE_COMMAND, "--install", TARVEL_BUILD_DIR,
                                            "--component", "wireshark"};
        argv.insert(argv.end(), tail.begin(), tail.end());
        return argv;
    };
    std::vector<std::string> usr = install({"env", "DESTDIR=" + folder_ + "/destdir"});
    usr.insert(usr.end(), {"--prefix", "/usr"});
    std::vector<std::string> other = install({});
    other.insert(other.end(), {"--prefix", folder_ + "/prefix"});
    // Both installs must exit with status 0; the first failure reports that install's output and
    // errors.
    for (const auto& argv : {usr, other}) {
        const ProgramResult r = RunProgram(argv, {}, 60s);
        if (!r.exited || r.status != 0) {
            error_ = "cmake --install failed: " + r.out + r.err;
            return;
        }
    }
    std::error_code ec;
    // The whole destdir tree is searched, and the last tarvel.lua met is kept. Errors while
    // iterating only end the search, through ec.
    for (const auto& file : fs::recursive_directory_iterator(folder_ + "/destdir", ec))
        if (file.path().filename() == "tarvel.lua")
            usrFileInDestdir_ = file.path().string();
    if (usrFileInDestdir_.empty()) {
        error_ = "the prefix-/usr install put no tarvel.lua under " + folder_ + "/destdir";
        return;
    }
    // Dropping the leading folder_ + "/destdir" gives the path the file would have on the machine,
    // such as /usr/…/tarvel.lua.
    usrFile_ = usrFileInDestdir_.substr(folder_.size() + std::string("/destdir").size());
    otherPrefixFile_ = folder_ + "/prefix/lib/wireshark/plugins/tarvel.lua";
    if (!fs::exists(otherPrefixFile_)) {
        error_ = "no " + otherPrefixFile_ + " after the install";
        return;
    }

    // A home whose personal Lua plugin folder is the folder the /usr install filled, and empty
    // settings: the user's own preferences must not change what the tests see.
    fs::create_directories(folder_ + "/home/.local/lib/wireshark", ec);
    // The personal plugins path becomes a link to the folder holding the /usr install's
    // tarvel.lua, so tshark run by TsharkFindingIt with this HOME loads it from there.
    fs::create_directory_symlink(fs::path(usrFileInDestdir_).parent_path(),
                                 folder_ + "/home/.local/lib/wireshark/plugins", ec);
    if (ec)
        error_ = "cannot link the personal Lua plugin folder: " + ec.message();
}

// The whole temporary tree is removed, and errors are ignored.
InstalledDissector::~InstalledDissector() {
    std::error_code ec;
    if (!folder_.empty())
        fs::remove_all(folder_, ec);
}

// HOME and XDG_CONFIG_HOME point at the prepared home, so tshark finds the plugin in its personal
// folder and reads empty settings.
std::vector<std::string> InstalledDissector::TsharkFindingIt() const {
    return {"env", "HOME=" + folder_ + "/home", "XDG_CONFIG_HOME=" + folder_ + "/home/.config",
            "tshark"};
}

// HOME points at a folder that is never created, so no personal plugin or preference is read. The
// script is loaded explicitly with -X lua_script from the other-prefix install.
std::vector<std::string> InstalledDissector::TsharkWithScript() const {
    return {"env",
            "HOME=" + folder_ + "/nobody",
            "XDG_CONFIG_HOME=" + folder_ + "/nobody/.config",
            "tshark",
            "-X",
            "lua_script:" + otherPrefixFile_};
}

// Frames are written as Ethernet, with timestamps of 1, 2, 3… seconds. len is the full frame size
// and caplen is min(captured, size), so a 60-byte frame with captured 14 is stored as 14 bytes of
// a 60-byte frame. Only the opening steps report failure.
bool WritePcap(const std::string& path, const std::vector<PcapFrame>& frames) {
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    if (!dead)
        return false;
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    if (!dumper) {
        pcap_close(dead);
        return false;
    }
    long second = 0;
    for (const PcapFrame& frame : frames) {
        pcap_pkthdr header{};
        header.ts.tv_sec = ++second;
        header.len = static_cast<bpf_u_int32>(frame.bytes.size());
        header.caplen = static_cast<bpf_u_int32>(std::min(frame.captured, frame.bytes.size()));
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame.bytes.data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
    return true;
}

namespace {

// Every value under key anywhere in the tree (tshark merges repeated keys into arrays).
void CollectValues(const Json& node, const std::string& key, std::vector<std::string>& into) {
    // Arrays are descended element by element. A matched key's value is not searched further: a
    // string is added as it is, each element of an array is added, and anything else is added as
    // JSON text.
    if (node.is_array()) {
        for (const Json& element : node)
            CollectValues(element, key, into);
        return;
    }
    if (!node.is_object())
        return;
    for (auto it = node.begin(); it != node.end(); ++it) {
        if (it.key() == key) {
            if (it.value().is_string())
                into.push_back(it.value().get<std::string>());
            else if (it.value().is_array())
                for (const Json& v : it.value())
                    into.push_back(v.is_string() ? v.get<std::string>() : v.dump());
            else
                into.push_back(it.value().dump());
        } else {
            CollectValues(it.value(), key, into);
        }
    }
}

// "status=0xf0 sysex_length=10 +sysex": the message's fields, and the protocols whose
// dissectors added a subtree to it.
std::string MessageText(const Json& message) {
    // Keys under "tarvel.midi." with string values become name=value, and dot-free keys holding
    // objects become "+name"; everything else is skipped. For example,
    // {"tarvel.midi.status":"0xf0","sysex":{...}} gives "status=0xf0 +sysex", in the JSON's own
    // order.
    std::string text;
    const std::string prefix = "tarvel.midi.";
    for (auto it = message.begin(); it != message.end(); ++it) {
        std::string word;
        if (it.key().rfind(prefix, 0) == 0 && it.value().is_string())
            word = it.key().substr(prefix.size()) + "=" + it.value().get<std::string>();
        else if (it.key().find('.') == std::string::npos && it.value().is_object())
            word = "+" + it.key();
        else
            continue;
        if (!text.empty())
            text += ' ';
        text += word;
    }
    return text;
}

// Expert messages are gathered from every layer. If the text of the layers names _ws.lua.error but
// no expert message says "Lua Error", a generic "Lua error" is recorded, so the frame still shows
// an error. A frame without a tarvel layer returns with tarvel left false.
DissectedFrame FromJson(const Json& packet) {
    DissectedFrame frame;
    const Json& layers = packet["_source"]["layers"];
    CollectValues(layers, "_ws.expert.message", frame.experts);
    // A Lua error's text is the expert message of the _ws.lua.error item.
    if (layers.dump().find("\"_ws.lua.error\"") != std::string::npos) {
        for (const std::string& e : frame.experts)
            if (e.find("Lua Error") != std::string::npos)
                frame.luaErrors.push_back(e);
        if (frame.luaErrors.empty())
            frame.luaErrors.push_back("Lua error");
    }
    if (!layers.contains("tarvel"))
        return frame;
    frame.tarvel = true;
    const Json& tarvel = layers["tarvel"];
    // tarvel.midi is one object for a single message or an array for several. Other tarvel.* keys
    // are kept only when their value is a string.
    for (auto it = tarvel.begin(); it != tarvel.end(); ++it) {
        if (it.key() == "tarvel.midi") {
            if (it.value().is_array())
                for (const Json& m : it.value())
                    frame.midi.push_back(MessageText(m));
            else
                frame.midi.push_back(MessageText(it.value()));
        } else if (it.key().rfind("tarvel.", 0) == 0 && it.value().is_string()) {
            frame.fields[it.key()] = it.value().get<std::string>();
        }
    }
    return frame;
}

// argv is taken by value, so the caller's list is left unchanged.
std::vector<std::string> With(std::vector<std::string> argv, const std::vector<std::string>& more) {
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

} // namespace

// tshark runs twice on the same file, once for the JSON tree and once for the Info column. A
// failed exit, or any mention of "Lua" on stderr, fails the whole call and sets *why, which must
// not be null. Info lines are matched to frames by position, so frames beyond the last line keep
// an empty info.
std::optional<std::vector<DissectedFrame>> Dissect(const std::vector<std::string>& tshark,
                                                   const std::string& pcap, std::string* why) {
    const ProgramResult tree =
        RunProgram(With(tshark, {"-r", pcap, "-T", "json", "--no-duplicate-keys"}), {}, 120s);
    if (!tree.exited || tree.status != 0 || tree.err.find("Lua") != std::string::npos) {
        *why = "tshark -T json failed: " + Trimmed(tree.err);
        return std::nullopt;
    }
    const ProgramResult columns =
        RunProgram(With(tshark, {"-r", pcap, "-T", "fields", "-e", "_ws.col.Info"}), {}, 120s);
    if (!columns.exited || columns.status != 0) {
        *why = "tshark -T fields failed: " + Trimmed(columns.err);
        return std::nullopt;
    }
    // With exceptions off, malformed text parses to a value that is not an array, and that is
    // caught just below.
    const Json packets = Json::parse(tree.out, nullptr, false);
    if (!packets.is_array()) {
        *why = "tshark printed no JSON list: " + Trimmed(tree.out);
        return std::nullopt;
    }
    std::vector<DissectedFrame> frames;
    for (const Json& packet : packets)
        frames.push_back(FromJson(packet));
    std::istringstream lines(columns.out);
    std::string line;
    for (DissectedFrame& frame : frames)
        if (std::getline(lines, line))
            frame.info = line;
    return frames;
}

// Each output line is one frame, with tab-separated columns, and several values in one field are
// joined with '|'. *framesRead counts every line, and a frame goes into the result only when its
// _ws.lua.error column is not empty.
std::optional<std::vector<std::string>> FramesWithLuaErrors(const std::vector<std::string>& tshark,
                                                            const std::string& pcap,
                                                            std::size_t* framesRead,
                                                            std::string* why) {
    const ProgramResult r = RunProgram(
        With(tshark, {"-r", pcap, "-T", "fields", "-e", "frame.number", "-e", "_ws.lua.error", "-e",
                      "_ws.expert.message", "-E", "aggregator=|"}),
        {}, 300s);
    if (!r.exited || r.status != 0 || r.err.find("Lua") != std::string::npos) {
        *why = "tshark failed: " + Trimmed(r.err);
        return std::nullopt;
    }
    std::vector<std::string> withErrors;
    std::istringstream lines(r.out);
    std::string line;
    *framesRead = 0;
    while (std::getline(lines, line)) {
        ++*framesRead;
        std::istringstream columns(line);
        std::string number, luaError, experts;
        std::getline(columns, number, '\t');
        std::getline(columns, luaError, '\t');
        std::getline(columns, experts, '\t');
        if (!luaError.empty())
            withErrors.push_back("frame " + number + ": " + experts);
    }
    return withErrors;
}

// The expected tarvel fields of a frame, keyed as FromJson stores them. Payload and padding are
// present only when not empty, written as colon-separated hex.
std::map<std::string, std::string> TarvelFields(const std::string& node, int lengthByte,
                                                std::size_t payloadLength, const Bytes& payload,
                                                const Bytes& padding, const std::string& kind) {
    std::map<std::string, std::string> fields{
        {"tarvel.node", node},
        {"tarvel.reserved", "ff:ff:ff:ff:ff:ff"},
        {"tarvel.length_byte", std::to_string(lengthByte)},
        {"tarvel.payload_length", std::to_string(payloadLength)},
        {"tarvel.kind", kind},
    };
    if (!payload.empty())
        fields["tarvel.payload"] = Hex(payload);
    if (!padding.empty())
        fields["tarvel.padding"] = Hex(padding);
    return fields;
}

// The first byte is written without a colon and each later one with one, so two[4] holds a colon,
// two digits and the terminating zero. For example, {0x0a, 0xff} gives "0a:ff", and no bytes give
// "".
std::string Hex(const Bytes& bytes) {
    std::string text;
    char two[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(two, sizeof two, i ? ":%02x" : "%02x", bytes[i]);
        text += two;
    }
    return text;
}
