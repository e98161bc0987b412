// Reading the numbered menu that tarvelrx and tarveltx print on standard error, and picking
// the entry a user named, for tarvel-run. Pure text work: no process, no I/O.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct MenuEntry {
    int number = 0;
    std::string name;
};

enum class MenuState {
    incomplete, // the prompt has not been printed yet
    read,       // prompt found, entries read
    unreadable, // prompt found, but the entries are not a menu of these programs
};

struct Menu {
    MenuState state = MenuState::incomplete;
    bool receiver = false;          // tarvelrx's prompt; else tarveltx's
    std::vector<MenuEntry> entries; // as printed; the last is the program's own virtual endpoint
    std::size_t end = 0;            // bytes of the output up to and including the prompt
    std::string why;                // for unreadable
};

// Looks for the menu prompt in what the program has printed on standard error so far and reads
// the "||  [N] NAME" entries before it. Numbers must rise, and the last entry must carry the
// program's own virtual device name, so that no other text is taken for the menu.
Menu ReadMenu(std::string_view output);

struct Wanted {
    bool virtualEndpoint = false; // --virtual
    std::string port;             // --port NAME
};

enum class ChoiceState { chosen, none, several };

struct Choice {
    ChoiceState state = ChoiceState::none;
    int number = 0;                 // when chosen: the number to answer, as the menu printed it
    std::vector<MenuEntry> matches; // when several: the entries that match
};

// --virtual: the last entry. --port: among all other entries, the one whose name contains the
// given text, ignoring case; when several do, the one whose name is the text itself.
Choice ChooseEntry(const Menu& menu, const Wanted& wanted);
