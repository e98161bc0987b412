// Two JACK clients of our own that carry MIDI from one to the other inside this process, the
// way the two programs carry it across the wire: "hop-in" reads its input port, "hop-out"
// plays what hop-in read on its output port in its next cycle. Nothing in between can drop a
// message (the ring holds far more than a test sends in a cycle), so what this route loses,
// JACK lost: a message written by one client in a cycle that the server did not run the next
// one in, before the writer cleared its buffer for the next cycle.
#pragma once

#include <memory>
#include <string>

class JackHop {
  public:
    // On the default JACK server (JACK_DEFAULT_SERVER), both clients active.
    JackHop();
    ~JackHop();
    JackHop(const JackHop&) = delete;
    JackHop& operator=(const JackHop&) = delete;

    bool ready() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    static constexpr const char* input_port = "hop-in:in";
    static constexpr const char* output_port = "hop-out:out";

  private:
    struct State;
    std::unique_ptr<State> state_;
    std::string error_;
};
