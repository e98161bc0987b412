// The menu as the programs print it:
//   ||  [1] client:port
//   ||  [3] another client:port        (a number is skipped when its endpoint is gone)
//   ||  [4] Tarvel Virtual Device: RX - 80:00:00:01
//   ...
//   ||
//   ||  Select the number of the MIDI out device to bind to:
// tarveltx prints "MIDI device" in the prompt and "TX" in its own device name.
#include "menu_choice.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace {

// Must match byte for byte the prompt that tarvelrx passes to ReadMenuChoice, because ReadMenu
// finds it with a plain substring search.
constexpr std::string_view receiver_prompt =
    "||\n||  Select the number of the MIDI out device to bind to: ";
constexpr std::string_view transmitter_prompt =
    "||\n||  Select the number of the MIDI device to bind to: ";
// The program's own virtual entry is recognised by one of these prefixes, which is followed by the
// node ID text.
constexpr std::string_view receiver_device = "Tarvel Virtual Device: RX - ";
constexpr std::string_view transmitter_device = "Tarvel Virtual Device: TX - ";
constexpr std::string_view entry_start = "||  [";

// The entry on one line, or false when the line is not one.
bool ReadEntry(std::string_view line, MenuEntry* entry) {
    if (!line.starts_with(entry_start))
        return false;
    line.remove_prefix(entry_start.size());
    // from_chars reads only the leading digits: for "||  [12] a:1" the number is 12 and the rest
    // is "] a:1".
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), entry->number);
    // If no digit follows "[", end equals the start, so the line is not an entry.
    if (error != std::errc() || end == line.data())
        return false;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    if (!line.starts_with("] "))
        return false;
    // The name runs to the end of the line, so a trailing carriage return would stay in it.
    entry->name = line.substr(2);
    return true;
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    // Going through unsigned char keeps bytes above 127 from reaching tolower as negative values.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

} // namespace

Menu ReadMenu(std::string_view output) {
    Menu menu;
    // The receiver prompt is searched first; the transmitter prompt is tried only when it is
    // absent.
    std::size_t at = output.find(receiver_prompt);
    menu.receiver = at != std::string_view::npos;
    std::string_view prompt = receiver_prompt;
    if (!menu.receiver) {
        at = output.find(transmitter_prompt);
        prompt = transmitter_prompt;
    }
    if (at == std::string_view::npos)
        return menu;
    // An offset just past the prompt, so the output that comes after the menu can be told apart
    // from it.
    menu.end = at + prompt.size();

    // Only text before the prompt is scanned, and banner and separator lines fail ReadEntry and
    // are skipped.
    std::string_view text = output.substr(0, at);
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        // A final piece with no newline is consumed whole, which ends the loop.
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        MenuEntry entry;
        if (!ReadEntry(line, &entry))
            continue;
        // Numbers may skip, as in 1, 3, 4, but a repeat or a fall means the lines are not one
        // menu.
        if (!menu.entries.empty() && entry.number <= menu.entries.back().number) {
            menu.state = MenuState::unreadable;
            menu.why = "entry [" + std::to_string(entry.number) + "] out of order";
            return menu;
        }
        menu.entries.push_back(std::move(entry));
    }
    const std::string_view device = menu.receiver ? receiver_device : transmitter_device;
    // A prompt with no entries at all is also unreadable.
    if (menu.entries.empty() || !menu.entries.back().name.starts_with(device)) {
        menu.state = MenuState::unreadable;
        menu.why = "its last entry is not the program's own \"" + std::string(device) + "...\"";
        return menu;
    }
    menu.state = MenuState::read;
    return menu;
}

Choice ChooseEntry(const Menu& menu, const Wanted& wanted) {
    Choice choice;
    if (menu.state != MenuState::read)
        return choice;
    if (wanted.virtualEndpoint) {
        choice.state = ChoiceState::chosen;
        choice.number = menu.entries.back().number;
        return choice;
    }
    // An empty port is found in every name, so it matches all non-virtual entries.
    const std::string text = Lower(wanted.port);
    std::vector<MenuEntry> equal;
    // The last entry is the program's own endpoint, chosen only with --virtual.
    for (std::size_t i = 0; i + 1 < menu.entries.size(); ++i) {
        const std::string name = Lower(menu.entries[i].name);
        if (name.find(text) == std::string::npos)
            continue;
        choice.matches.push_back(menu.entries[i]);
        if (name == text)
            equal.push_back(menu.entries[i]);
    }
    // For example, "synth" against "Synth" and "Synth 2" gives two matches but one equal name, so
    // "Synth" is chosen.
    if (choice.matches.size() == 1 || equal.size() == 1) {
        choice.state = ChoiceState::chosen;
        choice.number = (choice.matches.size() == 1 ? choice.matches : equal).front().number;
        choice.matches.clear();
    } else if (!choice.matches.empty()) {
        // With no match, the state stays none and number stays 0.
        choice.state = ChoiceState::several;
    }
    return choice;
}
