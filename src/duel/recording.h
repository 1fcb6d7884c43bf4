// The recording of a run's matches (--record): every confirmed tick and
// checksum as it comes, handed to the system at least once a second, and
// closed with its end record when the program ends in any ordinary way
// (q, the window closed, SIGTERM or SIGINT).
#pragma once

#include <string>

#include "link.h"
#include "replay.h"

namespace duel {

class recording {
public:
    // Nothing is recorded when path is empty.
    explicit recording(std::string path) : path_(std::move(path)) {}
    ~recording() { close(); }

    // Makes the file; false (with the line printed) when it cannot.
    bool open();
    void begin_match(const start_message& start);
    void tick(const match_link::confirmed_tick& c);
    // Flushes when a second has passed since the last flush.
    void keep_up(double now);
    void close();

private:
    std::string path_;
    replay_writer writer_;
    double flushed_at_ = 0;
    bool reported_ = false;
};

}  // namespace duel
