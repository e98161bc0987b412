// tarvel-run's reading of the menus and its choice, on menu texts as the programs print them.
#include "menu_choice.h"

#include <gtest/gtest.h>

namespace {

// The receiver's and the transmitter's prompts. Each menu ends with one of them and no line feed,
// so the text stops where the program waits for a number.
const std::string rx_prompt = "||\n||  Select the number of the MIDI out device to bind to: ";
const std::string tx_prompt = "||\n||  Select the number of the MIDI device to bind to: ";
// Closes the entry list in both menus, between the last "||" line and the prompt.
const std::string rule =
    "||----------------------------------------------------------------------------||\n";

// Wraps entry lines in the receiver's header, rule and prompt. Each entry must end in its own line
// feed, since only the closing "||" line follows the entries.
std::string ReceiverMenu(const std::string& entries) {
    return "===============================================\n"
           "|| Tarvel OS X Reciever Client alpha 0.4 ||\n"
           "|| Node ID: [80:00:00:01]  Interface: [eth0]  ||\n"
           "||============================================================================||\n"
           "||  Send received Tarvel data to:\n"
           "||\n" +
           entries + "||\n" + rule + rx_prompt;
}

// The transmitter's counterpart of ReceiverMenu: its own header and prompt around the same entry
// layout.
std::string TransmitterMenu(const std::string& entries) {
    return "===============================================\n"
           "||  Tarvel OS X Transmit Client          ||\n"
           "||  Node ID: [80:00:00:01]  Interface: [eth0] ||\n"
           "||============================================================================||\n"
           "||  Broadcast data from device number:\n"
           "||\n" +
           entries + "||\n" + rule + tx_prompt;
}

// Both programs on one machine: each lists the other's virtual endpoint, before its own.
const std::string rx_menu = ReceiverMenu(
    "||  [1] MicroFreak:MicroFreak MIDI 1\n"
    "||  [3] Tarvel Virtual Device: TX - 80:00:00:01:Tarvel Virtual Device: TX - 80:00:00:01\n"
    "||  [4] Midi Through:Midi Through Port-0\n"
    "||  [5] Tarvel Virtual Device: RX - 80:00:00:01\n");
// The transmitter's view: entry 3 is the receiver's endpoint under its doubled client:port name,
// and entry 4 is the transmitter's own.
const std::string tx_menu = TransmitterMenu(
    "||  [1] Keystep:Keystep MIDI 1\n"
    "||  [2] Keystep:Keystep MIDI 2\n"
    "||  [3] Tarvel Virtual Device: RX - 80:00:00:01:Tarvel Virtual Device: RX - 80:00:00:01\n"
    "||  [4] Tarvel Virtual Device: TX - 80:00:00:01\n");

// One menu text, what is asked for in it, and the outcome ChooseEntry must give.
struct ChoiceCase {
    const char* name;
    std::string output;
    // The cases build this as {true, ""} to ask for the program's own virtual endpoint and as
    // {false, text} to ask by part of a port name.
    Wanted wanted;
    ChoiceState state;
    int number; // chosen: the answer; several: how many match
};

class Choosing : public ::testing::TestWithParam<ChoiceCase> {};

// Every case must first read as a whole menu; if it does not, the reason ReadMenu gives is
// printed. For the none outcome the case's number is not checked.
TEST_P(Choosing, AnswersOnlyWithAnEntryThatMatches) {
    const ChoiceCase& c = GetParam();
    const Menu menu = ReadMenu(c.output);
    ASSERT_EQ(menu.state, MenuState::read) << menu.why;
    const Choice choice = ChooseEntry(menu, c.wanted);
    ASSERT_EQ(choice.state, c.state);
    if (c.state == ChoiceState::chosen) {
        EXPECT_EQ(choice.number, c.number);
    } else if (c.state == ChoiceState::several) {
        EXPECT_EQ(choice.matches.size(), static_cast<std::size_t>(c.number));
    }
}

// The chosen number is the one in brackets, not the position: rx_menu has no [2], and its own
// endpoint, the fourth entry, is [5]. "Keystep" matches [1] and [2] of tx_menu and gives several
// with 2 matches, while "keystep:keystep midi 2", compared without case, matches [2] alone.
INSTANTIATE_TEST_SUITE_P(
    TarvelRun, Choosing,
    ::testing::Values(
        ChoiceCase{"rx_virtual_is_the_last_entry", rx_menu, {true, ""}, ChoiceState::chosen, 5},
        ChoiceCase{"tx_virtual_is_the_last_entry", tx_menu, {true, ""}, ChoiceState::chosen, 4},
        ChoiceCase{"rx_virtual_alone", ReceiverMenu("||  [1] Tarvel Virtual Device: RX - ff:ff:ff:ff\n"),
                   {true, ""}, ChoiceState::chosen, 1},
        ChoiceCase{"part_of_the_name_any_case", rx_menu, {false, "microfreak"}, ChoiceState::chosen, 1},
        ChoiceCase{"the_other_programs_endpoint_by_name", rx_menu, {false, "Device: TX"},
                   ChoiceState::chosen, 3},
        ChoiceCase{"the_whole_name_among_several", tx_menu, {false, "keystep:keystep midi 2"},
                   ChoiceState::chosen, 2},
        ChoiceCase{"several_parts_match", tx_menu, {false, "Keystep"}, ChoiceState::several, 2},
        ChoiceCase{"no_port_of_that_name", rx_menu, {false, "Minilogue"}, ChoiceState::none, 0},
        // The own endpoint is chosen with --virtual only.
        ChoiceCase{"never_the_own_endpoint_by_name", rx_menu, {false, "Device: RX"},
                   ChoiceState::none, 0},
        // A message of the MIDI system's may come while the prompt waits.
        ChoiceCase{"text_after_the_prompt", tx_menu + "JACK: a message\n", {true, ""},
                   ChoiceState::chosen, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TarvelRunMenu, IsReadOnlyOnceThePromptIsThere) {
    // Cut five characters short, inside the prompt, the menu is not yet complete.
    const Menu partial = ReadMenu(rx_menu.substr(0, rx_menu.size() - 5));
    EXPECT_EQ(partial.state, MenuState::incomplete);
    const Menu whole = ReadMenu(rx_menu + "JACK: late\n");
    ASSERT_EQ(whole.state, MenuState::read);
    EXPECT_TRUE(whole.receiver);
    // The menu ends where its prompt does, so the late line after it is not counted.
    EXPECT_EQ(whole.end, rx_menu.size());
    // The transmitter's menu reads with receiver false.
    EXPECT_FALSE(ReadMenu(tx_menu).receiver);
}

// Text that is not one of these menus is never answered.
TEST(TarvelRunMenu, RefusesWhatIsNotTheProgramsMenu) {
    // tarveltx's own device name under tarvelrx's prompt
    EXPECT_EQ(ReadMenu(ReceiverMenu("||  [1] Tarvel Virtual Device: TX - ff:ff:ff:ff\n")).state,
              MenuState::unreadable);
    // An empty entry list is refused too, so a menu with nothing to choose is never answered.
    EXPECT_EQ(ReadMenu(ReceiverMenu("")).state, MenuState::unreadable);
    // a name with a line feed that forges an entry
    EXPECT_EQ(ReadMenu(ReceiverMenu("||  [2] x\n||  [1] MicroFreak\n"
                                    "||  [3] Tarvel Virtual Device: RX - ff:ff:ff:ff\n"))
                  .state,
              MenuState::unreadable);
}

} // namespace
