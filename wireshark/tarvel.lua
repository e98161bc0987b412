-- Wireshark dissector for Tarvel frames: raw Ethernet frames of type 0x1199 that carry MIDI
-- to a 4-byte node ID, and the discovery requests and announce frames between the programs.
--
-- Frame, after the 14-byte Ethernet header: node ID (4 bytes), reserved (6), length byte (1),
-- payload, padding. The payload length follows tarvelrx's reading rule: frames of at most 64
-- bytes on the wire carry it in the length byte, longer ones are exactly 25 + payload bytes.
--
-- The MIDI in a payload is cut into messages the way tarvelrx's splitter cuts the stream it
-- plays: running status expanded, real-time bytes as messages of their own (also inside a
-- system exclusive message), system common lengths, stray data bytes dropped. Like the
-- splitter, the dissector carries running status and an unfinished message from one frame to
-- the next of the same sender and node ID, so a system exclusive message that tarveltx sent
-- in several frames shows whole in the frame that ends it.
--
-- Loaded by Wireshark from its Lua plugin folder, or for one run with
--   tshark -X lua_script:/path/to/tarvel.lua

set_plugin_info({
    version = "@PROJECT_VERSION@",
    description = "Tarvel MIDI frames (ethertype 0x1199)",
})

local tarvel = Proto("tarvel", "Tarvel MIDI")

local ETHERNET_HEADER = 14
local HEADER = 25 -- counted from the start of the Ethernet header, as tarvelrx counts
local NODE, RESERVED, LENGTH_BYTE, PAYLOAD = 0, 4, 10, 11 -- offsets after the Ethernet header
local LENGTH_BYTE_MAX_FRAME = 64
local MAX_FRAME = 1500
local DISCOVERY_MAX_PAYLOAD = 3
local MAX_SYSEX = 8192 -- tarvelrx drops a longer system exclusive message whole
local INFO_MESSAGES = 8 -- messages named in the Info column before "..."

-- ---- Names ----

local NOTE_NAMES = {}
do
    local letters = { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" }
    for n = 0, 127 do
        NOTE_NAMES[n] = letters[n % 12 + 1] .. tostring(math.floor(n / 12) - 1)
    end
end

local CHANNEL_NAMES = {
    [0x80] = "Note Off", [0x90] = "Note On", [0xa0] = "Poly Pressure",
    [0xb0] = "Control Change", [0xc0] = "Program Change", [0xd0] = "Channel Pressure",
    [0xe0] = "Pitch Bend",
}

local SYSTEM_NAMES = {
    [0xf0] = "System Exclusive", [0xf1] = "MTC Quarter Frame", [0xf2] = "Song Position",
    [0xf3] = "Song Select", [0xf4] = "Undefined", [0xf5] = "Undefined", [0xf6] = "Tune Request",
    [0xf7] = "End of Exclusive", [0xf8] = "Timing Clock", [0xf9] = "Undefined",
    [0xfa] = "Start", [0xfb] = "Continue", [0xfc] = "Stop", [0xfd] = "Undefined",
    [0xfe] = "Active Sensing", [0xff] = "System Reset",
}

local STATUS_NAMES = {}
for status = 0x80, 0xff do
    STATUS_NAMES[status] = SYSTEM_NAMES[status] or CHANNEL_NAMES[status - status % 16]
end

local MANUFACTURER_NAMES = {
    [0x7d] = "Non-commercial", [0x7e] = "Universal Non-Real Time",
    [0x7f] = "Universal Real Time",
}

-- Makers whose message bodies Wireshark's own "sysex" dissector decodes (4.0: DigiTech); for
-- every other maker it only adds a "not dissected yet" warning, so it is not asked.
local SYSEX_DISSECTED_MAKERS = { [0x000010] = "sysex_digitech" }

-- Length of a message that starts with this status byte; 0 for those without a fixed length
-- (system exclusive, F4, F5, F7, real-time bytes).
local function message_length(status)
    if status < 0xf0 then
        local kind = status - status % 16
        return (kind == 0xc0 or kind == 0xd0) and 2 or 3
    end
    if status == 0xf1 or status == 0xf3 then return 2 end
    if status == 0xf2 then return 3 end
    if status == 0xf6 then return 1 end
    return 0
end

-- ---- Fields ----

local f = {
    node = ProtoField.bytes("tarvel.node", "Node ID", base.COLON),
    reserved = ProtoField.bytes("tarvel.reserved", "Reserved", base.COLON),
    length_byte = ProtoField.uint8("tarvel.length_byte", "Length byte", base.DEC),
    payload_length = ProtoField.uint16("tarvel.payload_length", "Payload length", base.DEC),
    payload = ProtoField.bytes("tarvel.payload", "Payload"),
    padding = ProtoField.bytes("tarvel.padding", "Padding"),
    kind = ProtoField.string("tarvel.kind", "Kind"),
    announce = ProtoField.string("tarvel.announce", "Announce text"),
    midi = ProtoField.none("tarvel.midi", "MIDI message"),
    status = ProtoField.uint8("tarvel.midi.status", "Status", base.HEX, STATUS_NAMES),
    channel = ProtoField.uint8("tarvel.midi.channel", "Channel", base.DEC),
    note = ProtoField.uint8("tarvel.midi.note", "Note", base.DEC, NOTE_NAMES),
    velocity = ProtoField.uint8("tarvel.midi.velocity", "Velocity", base.DEC),
    controller = ProtoField.uint8("tarvel.midi.controller", "Controller", base.DEC),
    value = ProtoField.uint16("tarvel.midi.value", "Value", base.DEC),
    program = ProtoField.uint8("tarvel.midi.program", "Program", base.DEC),
    pitch_bend = ProtoField.int16("tarvel.midi.pitch_bend", "Pitch bend", base.DEC),
    sysex_length = ProtoField.uint32("tarvel.midi.sysex_length", "System exclusive length",
        base.DEC),
    manufacturer = ProtoField.uint24("tarvel.midi.manufacturer", "Manufacturer ID", base.HEX),
}
tarvel.fields = {
    f.node, f.reserved, f.length_byte, f.payload_length, f.payload, f.padding, f.kind,
    f.announce, f.midi, f.status, f.channel, f.note, f.velocity, f.controller, f.value,
    f.program, f.pitch_bend, f.sysex_length, f.manufacturer,
}

local e = {
    length_byte = ProtoExpert.new("tarvel.length_byte.too_large",
        "Length byte claims more payload than the frame holds",
        expert.group.MALFORMED, expert.severity.WARN),
    short = ProtoExpert.new("tarvel.too_short", "Frame shorter than the 25-byte header",
        expert.group.MALFORMED, expert.severity.WARN),
    long = ProtoExpert.new("tarvel.too_long", "Frame longer than 1500 bytes",
        expert.group.MALFORMED, expert.severity.WARN),
    cut = ProtoExpert.new("tarvel.cut_by_capture", "Frame cut short by the capture",
        expert.group.UNDECODED, expert.severity.NOTE),
    dropped = ProtoExpert.new("tarvel.midi.dropped", "MIDI bytes the receiver drops",
        expert.group.PROTOCOL, expert.severity.NOTE),
}
tarvel.experts = { e.length_byte, e.short, e.long, e.cut, e.dropped }

-- ---- The stream splitter ----
--
-- A stream state is never changed in place: each frame starts from a copy, so the state
-- before every frame can be kept for dissecting it again later (Wireshark revisits frames in
-- any order once the first pass is done).
--
-- state = { running = status or 0, pending = nil or {
--     bytes = string of the message in earlier frames, status first (running status
--         included); of a system exclusive message at most its first MAX_SYSEX bytes,
--     expected = its full length, 0 for system exclusive,
--     sysex = true while in system exclusive, count = its bytes so far (also past MAX_SYSEX),
--     first_frame = frame number where it began } }

local function new_state()
    return { running = 0 }
end

local function copy_state(state)
    local pending = nil
    if state.pending then
        pending = {}
        for k, v in pairs(state.pending) do pending[k] = v end
    end
    return { running = state.running, pending = pending }
end

-- One piece of the payload as the splitter sees it. kind is "message" (whole), "incomplete"
-- (cut by the end of the payload), or "dropped" (bytes the receiver drops); bytes is the whole
-- message (also its part from earlier frames) for messages; first and last are payload
-- offsets of its part in this frame (real-time bytes inside it included); here is the number
-- of its bytes that are in this frame; from is the frame where it began when that is an
-- earlier one.
local function split(payload, frame_number, state)
    local items = {}
    local pending = state.pending
    local running = state.running

    local function emit(item)
        items[#items + 1] = item
    end

    local function start_from(p)
        if p.first_frame ~= frame_number then return p.first_frame end
        return nil
    end

    -- A system exclusive message's bytes: those of earlier frames, then its part of this frame
    -- up to last without the real-time bytes between them.
    local function sysex_bytes(p, last)
        if p.here == 0 then return p.bytes end
        local part = payload:sub(p.first + 1, last + 1):gsub("[\248-\255]", "")
        return (p.bytes .. part):sub(1, MAX_SYSEX)
    end

    -- The receiver drops an unfinished message when a status byte interrupts it. Its part in
    -- this frame is shown; one that lies wholly in earlier frames is shown at the status byte.
    local function drop_pending(reason, at)
        if pending then
            local here = pending.here > 0
            local bytes = pending.sysex and sysex_bytes(pending, at - 1) or pending.bytes
            emit({ kind = "dropped", reason = reason, bytes = bytes,
                   status = bytes:byte(1), first = here and pending.first or at,
                   last = here and at - 1 or at, here = pending.here, from = start_from(pending),
                   sysex = pending.sysex, count = pending.count, expected = pending.expected })
        end
        pending = nil
    end

    local function stray(at)
        local last = items[#items]
        if last and last.kind == "dropped" and last.reason == "stray" and last.last == at - 1 then
            last.last = at
            last.here = last.here + 1
        else
            emit({ kind = "dropped", reason = "stray", first = at, last = at, here = 1 })
        end
    end

    if pending then
        -- Carried over from an earlier frame: nothing of it is in this frame yet.
        pending.here = 0
        pending.first = nil
    end

    local n = #payload
    for i = 1, n do
        local b = payload:byte(i)
        local at = i - 1
        if b >= 0xf8 then
            emit({ kind = "message", bytes = string.char(b), status = b, first = at, last = at,
                   here = 1 })
        elseif b >= 0x80 then
            if b == 0xf7 and pending and pending.sysex then
                local whole = pending.count + 1 <= MAX_SYSEX
                pending.count = pending.count + 1
                pending.here = pending.here + 1
                pending.first = pending.first or at
                local item = { kind = whole and "message" or "dropped", reason = "sysex_long",
                               bytes = sysex_bytes(pending, at), status = 0xf0, first = pending.first,
                               last = at, here = pending.here, from = start_from(pending),
                               sysex = true, count = pending.count }
                emit(item)
                pending = nil
                running = 0
            else
                drop_pending(pending and pending.sysex and "sysex_cut" or "cut", at)
                running = b < 0xf0 and b or 0
                local expected = message_length(b)
                if b == 0xf0 then
                    pending = { bytes = "", expected = 0, sysex = true, count = 1,
                                first_frame = frame_number, first = at, here = 1 }
                elseif expected == 0 then
                    emit({ kind = "dropped", reason = "undefined", status = b, first = at,
                           last = at, here = 1 })
                elseif expected == 1 then
                    emit({ kind = "message", bytes = string.char(b), status = b, first = at,
                           last = at, here = 1 })
                else
                    pending = { bytes = string.char(b), expected = expected,
                                first_frame = frame_number, first = at, here = 1 }
                end
            end
        else
            if pending and pending.sysex then
                -- Its bytes are taken from the payload when it ends, or the frame does.
                pending.count = pending.count + 1
                pending.here = pending.here + 1
                pending.first = pending.first or at
            elseif not pending and running == 0 then
                stray(at)
            else
                if not pending then
                    pending = { bytes = string.char(running), expected = message_length(running),
                                first_frame = frame_number, first = at, here = 0,
                                running = true }
                end
                pending.bytes = pending.bytes .. string.char(b)
                pending.here = pending.here + 1
                pending.first = pending.first or at
                if #pending.bytes == pending.expected then
                    emit({ kind = "message", bytes = pending.bytes, status = pending.bytes:byte(1),
                           first = pending.first, last = at, here = pending.here,
                           from = start_from(pending), running = pending.running })
                    pending = nil
                end
            end
        end
    end

    if pending and pending.sysex then
        pending.bytes = sysex_bytes(pending, n - 1)
    end
    if pending and pending.here > 0 then
        emit({ kind = "incomplete", bytes = pending.bytes, status = pending.bytes:byte(1),
               first = pending.first, last = n - 1, here = pending.here,
               from = start_from(pending), sysex = pending.sysex, count = pending.count,
               expected = pending.expected, running = pending.running })
    end
    local after = { running = running }
    if pending then
        pending.here, pending.first = nil, nil
        after.pending = pending
    end
    return items, after
end

-- ---- Tree and Info text of one piece ----

local function channel_text(status)
    return "ch" .. tostring(status % 16 + 1)
end

local function manufacturer_of(bytes)
    local id = bytes:byte(2)
    if not id then return nil end
    if id ~= 0 then return id, 1 end
    if #bytes < 4 then return nil end
    return bytes:byte(3) * 256 + bytes:byte(4), 3
end

local function manufacturer_text(id, size)
    if size == 1 then
        local name = MANUFACTURER_NAMES[id]
        return string.format("0x%02x", id) .. (name and " (" .. name .. ")" or "")
    end
    return string.format("0x00%02x%02x", math.floor(id / 256), id % 256)
end

-- A field over the byte of the message at index k (1-based), or generated when that byte is
-- not in this frame (running status, or a part that came in an earlier frame).
local function byte_range(tvb, payload_offset, item, k)
    -- Bytes of the message not in this frame (a system exclusive message counts also the
    -- bytes past the bound, which are not kept).
    local before = (item.count or #item.bytes) - item.here
    if k <= before then return nil end
    -- The k-th byte of the message is the (k - before)-th of its bytes here; real-time bytes
    -- may stand between them, so find it by walking the payload.
    local wanted = k - before
    if wanted > item.here then return nil end -- the message has no k-th byte
    if item.last - item.first + 1 == item.here then
        return tvb(payload_offset + item.first + wanted - 1, 1) -- no real-time byte inside
    end
    local seen = 0
    for at = item.first, item.last do
        if tvb(payload_offset + at, 1):uint() < 0xf8 then
            seen = seen + 1
            if seen == wanted then return tvb(payload_offset + at, 1) end
        end
    end
    return nil
end

local function add_at(tree, field, range, value, label)
    local added
    if range then
        added = label and tree:add(field, range, value, label) or tree:add(field, range, value)
    else
        added = label and tree:add(field, value, label) or tree:add(field, value)
        added:set_generated()
    end
    return added
end

local function add_channel_fields(tree, tvb, po, item, complete)
    local bytes = item.bytes
    local status = bytes:byte(1)
    local kind = status - status % 16
    local status_range = byte_range(tvb, po, item, 1)
    local status_item = add_at(tree, f.status, status_range, status)
    if item.running then status_item:append_text(" [running status]") end
    add_at(tree, f.channel, status_range, status % 16 + 1)
    local text = CHANNEL_NAMES[kind] .. " " .. channel_text(status)
    if not complete then return text end
    local d1, d2 = bytes:byte(2), bytes:byte(3)
    local r1, r2 = byte_range(tvb, po, item, 2), byte_range(tvb, po, item, 3)
    if kind == 0x80 or kind == 0x90 then
        add_at(tree, f.note, r1, d1)
        add_at(tree, f.velocity, r2, d2)
        return text .. " " .. NOTE_NAMES[d1] .. " vel " .. d2
    elseif kind == 0xa0 then
        add_at(tree, f.note, r1, d1)
        add_at(tree, f.value, r2, d2)
        return text .. " " .. NOTE_NAMES[d1] .. " val " .. d2
    elseif kind == 0xb0 then
        add_at(tree, f.controller, r1, d1)
        add_at(tree, f.value, r2, d2)
        return text .. " cc" .. d1 .. " val " .. d2
    elseif kind == 0xc0 then
        add_at(tree, f.program, r1, d1)
        return text .. " prog " .. d1
    elseif kind == 0xd0 then
        add_at(tree, f.value, r1, d1)
        return text .. " val " .. d1
    end
    local bend = d1 + d2 * 128 - 8192
    local range = (r1 and r2 and r2:offset() == r1:offset() + 1) and tvb(r1:offset(), 2) or nil
    add_at(tree, f.pitch_bend, range, bend)
    return text .. " bend " .. bend
end

local function add_system_common_fields(tree, tvb, po, item, complete)
    local bytes = item.bytes
    local status = bytes:byte(1)
    add_at(tree, f.status, byte_range(tvb, po, item, 1), status)
    local text = SYSTEM_NAMES[status]
    if not complete or #bytes == 1 then return text end
    local value = bytes:byte(2)
    if status == 0xf2 then value = value + bytes:byte(3) * 128 end
    local range = byte_range(tvb, po, item, 2)
    if status == 0xf2 and range then range = tvb(range:offset(), 2) end
    add_at(tree, f.value, range, value)
    return text .. " val " .. value
end

-- Hands a whole system exclusive message to Wireshark's own dissector where it knows the maker.
local function dissect_sysex_body(tvb, po, item, pinfo, tree, id, size)
    local name = size == 3 and SYSEX_DISSECTED_MAKERS[id]
    if not name or not pcall(Dissector.get, name) then return end
    local ok, sysex = pcall(Dissector.get, "sysex")
    if not ok then return end
    local body
    if not item.from and item.here == #item.bytes and item.last - item.first + 1 == item.here then
        body = tvb(po + item.first, item.here):tvb()
    else
        -- Joined from several frames, or with real-time bytes taken out: a buffer of its own.
        body = ByteArray.new(item.bytes, true):tvb("System exclusive message")
    end
    -- Its exceptions on a malformed body are its own; they must not end this dissection.
    pcall(sysex.call, sysex, body, pinfo, tree)
end

-- state: "whole", "incomplete" (cut by the end of the payload) or "cut" (by a status byte).
local function add_sysex_fields(tree, tvb, po, item, pinfo, state)
    local bytes = item.bytes
    add_at(tree, f.status, byte_range(tvb, po, item, 1), 0xf0)
    local length_item = add_at(tree, f.sysex_length, nil, item.count)
    local id, size = manufacturer_of(bytes)
    local text = "SysEx"
    if id then
        local range = byte_range(tvb, po, item, 2)
        if range and size == 3 then
            local last = byte_range(tvb, po, item, 4)
            if last and last:offset() == range:offset() + 2 then
                range = tvb(range:offset(), 3)
            end
        end
        add_at(tree, f.manufacturer, range, id, "Manufacturer ID: " .. manufacturer_text(id, size))
        text = text .. " " .. manufacturer_text(id, size):gsub(" %(.*", "")
    end
    if state == "whole" then
        text = text .. ", " .. item.count .. " bytes"
        if item.count <= MAX_SYSEX then dissect_sysex_body(tvb, po, item, pinfo, tree, id, size) end
    else
        length_item:append_text(" so far")
        text = text .. " (" .. state .. ", " .. item.count .. " bytes so far)"
    end
    return text
end

local DROP_REASONS = {
    stray = "data bytes without a status byte",
    undefined = "undefined status byte",
    cut = "message cut off by a status byte",
    sysex_cut = "system exclusive message cut off by a status byte before its F7",
    sysex_long = "system exclusive message longer than the receiver's 8192-byte bound",
}

-- Adds one piece of the payload as a subtree; returns its text for the Info column.
local function add_item(tree, tvb, po, item, pinfo)
    local range = tvb(po + item.first, item.last - item.first + 1)
    local node = tree:add(f.midi, range)
    local status = item.status
    local text
    if item.reason == "stray" then
        text = "stray data x" .. item.here
    elseif item.reason == "undefined" then
        add_at(node, f.status, range, status)
        text = string.format("undefined 0x%02x", status)
    else
        local state = item.kind == "incomplete" and "incomplete" or
            ((item.kind == "message" or item.reason == "sysex_long") and "whole" or "cut")
        if status == 0xf0 then
            text = add_sysex_fields(node, tvb, po, item, pinfo, state)
        elseif status >= 0xf8 then
            add_at(node, f.status, range, status)
            text = SYSTEM_NAMES[status]
        elseif status >= 0xf0 then
            text = add_system_common_fields(node, tvb, po, item, state == "whole")
        else
            text = add_channel_fields(node, tvb, po, item, state == "whole")
        end
        if state ~= "whole" and status ~= 0xf0 then
            text = text .. string.format(" (%s, %d of %d bytes)", state, #item.bytes,
                item.expected)
        end
    end
    node:append_text(": " .. text)
    if item.from then node:append_text(" [began in frame " .. item.from .. "]") end
    if item.kind == "incomplete" then
        node:append_text(" [the rest may follow in the next frame]")
    elseif item.kind == "dropped" then
        node:append_text(" [dropped by the receiver]")
        node:add_proto_expert_info(e.dropped, "Dropped by the receiver: " ..
            DROP_REASONS[item.reason])
        return "[dropped: " .. text .. "]"
    end
    return text
end

-- ---- Per-stream state across frames ----

local streams = {}      -- stream key -> state after the last frame of the first pass
local state_before = {} -- frame number -> state the frame started from

function tarvel.init()
    streams = {}
    state_before = {}
end

local function node_text(bytes)
    local text = string.format("%02x:%02x:%02x:%02x", bytes:byte(1, 4))
    if text == "ff:ff:ff:ff" then return text, "Broadcast" end
    if text == "ff:ff:ff:fe" then return text, "Discovery" end
    return text, nil
end

local function kind_of(node, payload_length)
    if node == "ff:ff:ff:fe" then
        return payload_length <= DISCOVERY_MAX_PAYLOAD and "Discovery request" or "Announce"
    end
    if node ~= "ff:ff:ff:ff" and node:sub(1, 2) == "ff" then return "Reserved node" end
    return "MIDI"
end

-- ---- The dissector ----

function tarvel.dissector(tvb, pinfo, tree)
    local captured = tvb:len()
    local wire = ETHERNET_HEADER + tvb:reported_len()
    pinfo.cols.protocol = "Tarvel"
    local root = tree:add(tarvel, tvb(0, captured))

    -- What the capture kept of the bytes from..from+length; nil when none of it.
    local function kept(from, length)
        if from >= captured or length <= 0 then return nil end
        return tvb(from, math.min(length, captured - from))
    end

    local node, node_label
    local node_range = kept(NODE, 4)
    if node_range and node_range:len() == 4 then
        node, node_label = node_text(node_range:raw())
        local item = root:add(f.node, node_range)
        if node_label then item:append_text(" (" .. node_label .. ")") end
    end
    local reserved = kept(RESERVED, 6)
    if reserved then root:add(f.reserved, reserved) end
    local node_info = node and (node .. (node_label and " (" .. node_label .. ")" or "")) or ""

    if wire < HEADER then
        root:add_proto_expert_info(e.short, string.format(
            "Frame of %d bytes, shorter than the 25-byte header: tarvelrx drops it", wire))
        pinfo.cols.info = (node_info ~= "" and node_info .. " " or "") ..
            string.format("Malformed: %d-byte frame, shorter than the header", wire)
        return captured
    end

    local length_byte = captured > LENGTH_BYTE and tvb(LENGTH_BYTE, 1):uint() or nil
    local length_item = length_byte and root:add(f.length_byte, tvb(LENGTH_BYTE, 1)) or nil
    if not length_byte then
        -- The capture kept less than the header; the rest is unknown.
        root:add_proto_expert_info(e.cut, string.format(
            "Only %d of the frame's %d bytes were captured", ETHERNET_HEADER + captured, wire))
        pinfo.cols.info = (node_info ~= "" and node_info .. " " or "") .. "[cut by the capture]"
        return captured
    end

    -- The reading rule, with the payload checked against the frame as tarvelrx checks it.
    local payload_length
    if wire <= LENGTH_BYTE_MAX_FRAME then
        payload_length = length_byte
    else
        payload_length = wire - HEADER
    end
    local problems = {}
    local rule_item = root:add(f.payload_length, payload_length)
    rule_item:set_generated()
    rule_item:append_text(wire <= LENGTH_BYTE_MAX_FRAME
        and " (from the length byte: frame of 64 bytes or less)"
        or string.format(" (frame length %d - 25)", wire))
    local fits = payload_length <= wire - HEADER
    if not fits then
        length_item:add_proto_expert_info(e.length_byte, string.format(
            "Length byte %d claims more payload than the %d-byte frame holds (%d bytes): " ..
            "tarvelrx drops it", length_byte, wire, wire - HEADER))
        problems[#problems + 1] = "length byte too large"
    end
    if wire > MAX_FRAME then
        root:add_proto_expert_info(e.long, string.format(
            "Frame of %d bytes, longer than 1500: tarvelrx drops it", wire))
        problems[#problems + 1] = "over 1500 bytes"
    end

    local in_frame = math.min(payload_length, wire - HEADER)
    local payload_range = kept(PAYLOAD, in_frame)
    if payload_range then root:add(f.payload, payload_range) end
    local padding = kept(PAYLOAD + in_frame, wire - HEADER - in_frame)
    if padding then root:add(f.padding, padding) end
    local cut = ETHERNET_HEADER + captured < wire
    if cut then
        root:add_proto_expert_info(e.cut, string.format(
            "Only %d of the frame's %d bytes were captured", ETHERNET_HEADER + captured, wire))
    end

    local kind = kind_of(node, payload_length)
    root:add(f.kind, kind):set_generated()
    root:append_text(", " .. node_info .. ", " .. kind)

    local info = node_info .. " " .. kind
    if kind == "Announce" then
        local text = payload_range and payload_range:string() or ""
        add_at(root, f.announce, payload_range, text)
        info = info .. ": " .. text
    elseif kind == "MIDI" and #problems > 0 then
        info = info .. ": not decoded, tarvelrx drops the frame"
    elseif kind == "MIDI" then
        -- Only frames tarvelrx plays move the stream on; a frame the capture cut short is
        -- decoded as far as it goes from the stream before it, and leaves the stream as it was.
        local key = tostring(pinfo.dl_src) .. "/" .. node
        local before
        if pinfo.visited then
            before = state_before[pinfo.number] or new_state()
        else
            before = streams[key] or new_state()
            state_before[pinfo.number] = before
        end
        local bytes = payload_range and payload_range:raw() or ""
        local items, after = split(bytes, pinfo.number, copy_state(before))
        if not cut and not pinfo.visited then streams[key] = after end
        local texts = {}
        for i, item in ipairs(items) do
            local text = add_item(root, tvb, PAYLOAD, item, pinfo)
            if i <= INFO_MESSAGES then texts[#texts + 1] = text end
        end
        if #items > INFO_MESSAGES then
            texts[#texts + 1] = string.format("... (%d messages)", #items)
        end
        info = info .. ": " .. (#texts > 0 and table.concat(texts, ", ") or "no MIDI")
    elseif kind == "Reserved node" then
        info = info .. string.format(", %d payload bytes (no receiver plays it)", payload_length)
    end
    if #problems > 0 then
        info = info .. " [Malformed: " .. table.concat(problems, ", ") .. "]"
    end
    if cut then info = info .. " [cut by the capture]" end
    -- Last: the dissector of a system exclusive body sets the columns too.
    pinfo.cols.protocol = "Tarvel"
    pinfo.cols.info = info
    return captured
end

DissectorTable.get("ethertype"):add(0x1199, tarvel)
