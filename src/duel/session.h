// The link between the two sides of snake_duel, on the packet layer's
// connections: the hand-shake that hands the session key to the joining
// side, the checks every datagram must pass before it is read, the paced
// sending of the record stream, and the time-out.
#pragma once

#include <cstdint>
#include <vector>

#include "duel.h"

namespace duel {

// What one poll brought in.
struct inbox {
    bool started = false;  // a new session began: both sides start afresh
    bool lost = false;     // the peer fell silent for the time-out
    std::vector<record> records;  // new records from the peer, in order
    struct clock_sample {
        double local_ms;
        uint32_t sender_ms;
    };
    std::vector<clock_sample> clocks;

    void clear()
    {
        started = lost = false;
        records.clear();
        clocks.clear();
    }
};

// Datagrams dropped unread, by reason (for the curious; nothing acts on
// them).
struct drop_counts {
    uint64_t stranger = 0, foreign = 0, too_short = 0, stale_session = 0, bad_tag = 0, malformed = 0,
             out_of_order = 0;
};

class session {
public:
    // The host listens on port; the joining side will connect to ip:port.
    session(role r, const uint8_t ip[4], uint16_t port);
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // Reads every waiting datagram (a bounded number) and handles time-outs.
    void poll(uint64_t now, inbox& in);
    // Sends one datagram when a tick has passed since the last.
    void send(uint64_t now, uint32_t sender_ms);
    // Queues a record for the peer; false when there is no session or the
    // queue is full (the caller then counts the peer as lost).
    bool push(const record& r);

    link_state state() const { return state_; }
    role who() const { return role_; }
    // Smoothed round-trip time; 0 before any.
    double rtt_ms() const;
    // Jiffies since the peer was last heard, while lost.
    uint64_t silent_jiffies(uint64_t now) const;
    const drop_counts& drops() const { return drops_; }

private:
    enum class phase { idle, greeting, established };

    void open_client();
    void drop_peer(uint64_t now, inbox& in);
    void handle_datagram(uint64_t now, uint32_t ip, uint16_t port, const RawPacket& packet, int bytes, inbox& in);
    void establish(inbox& in);

    role role_;
    uint8_t host_ip_[4];
    uint16_t port_;
    int socket_ = -1;        // the host's listening socket
    bool has_conn_ = false;
    UdpConnection conn_{};
    phase phase_ = phase::idle;
    link_state state_ = link_state::waiting;
    uint64_t phase_since_ = 0;
    uint64_t last_heard_ = 0;
    uint64_t next_send_ = 0;
    session_keys keys_{};
    uint64_t nonce_ = 0;
    stream_sender out_;
    stream_receiver in_;
    payload scratch_;
    drop_counts drops_;
};

}  // namespace duel
