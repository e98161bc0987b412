// Frames and a started receiver for the tarvelrx tests.
#include "tarvelrx_fixture.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "netns.h"

Bytes TarvelFrame(const NodeId& node, std::span<const std::uint8_t> payload,
                  std::size_t wireLength, int lengthByte) {
    FrameBuffer whole{};
    WriteFrameHeader(whole, injector_address, node);
    whole[frame::length_byte_offset] =
        lengthByte >= 0 ? static_cast<std::uint8_t>(lengthByte) : TransmitLengthByte(payload.size());
    Bytes bytes(whole.begin(), whole.begin() + frame::header_bytes);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    bytes.resize(wireLength, 0);
    return bytes;
}

Bytes TransmitFrame(const NodeId& node, std::span<const std::uint8_t> payload) {
    return TarvelFrame(node, payload, TransmitFrameLength(payload.size()));
}

Bytes SysEx(std::size_t bytes, std::uint8_t seed) {
    Bytes message(bytes);
    message.front() = 0xf0;
    for (std::size_t i = 1; i + 1 < bytes; ++i)
        message[i] = static_cast<std::uint8_t>((seed + i) & 0x7f);
    message.back() = 0xf7;
    return message;
}

Bytes Marker(int value) {
    return {static_cast<std::uint8_t>(0xb0 | (value >> 7 & 0x0f)), 77,
            static_cast<std::uint8_t>(value & 0x7f)};
}

Bytes AnnounceFrame(const MacAddress& source, const char* text) {
    FrameBuffer whole{};
    WriteFrameHeader(whole, source, DISCOVERY_NODE);
    const std::size_t length = PutReplyPayload(
        whole, std::span(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)));
    return Bytes(whole.begin(), whole.begin() + length);
}

std::unique_ptr<RunningProgram> StartReceiver(const std::string& ns,
                                              const std::vector<std::string>& args,
                                              const std::string& reply, std::string* why) {
    using namespace std::chrono_literals;
    std::vector<std::string> argv{TARVELRX_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    auto rx = std::make_unique<RunningProgram>(InNamespace(ns, argv));
    if (!rx->WaitForError(menu_prompt, 10s)) {
        *why = "no menu prompt; standard error: " + rx->err;
        return nullptr;
    }
    const std::size_t prompted = rx->err.size();
    rx->Write(reply);
    if (!rx->WaitForError(menu_closed, 10s, prompted)) {
        *why = "menu not closed; standard error: " + rx->err;
        return nullptr;
    }
    return rx;
}

int CountOpenDescriptors(int pid) {
    std::error_code error;
    std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
    if (error)
        return -1;
    return static_cast<int>(std::distance(entries, std::filesystem::directory_iterator{}));
}
