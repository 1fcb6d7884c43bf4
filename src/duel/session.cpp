/*
 * Keeps one link between a host and a joining player, driven by calls to poll and send with the
 * current time. The joining side repeats a greeting with a random nonce, the host answers with the
 * session number and key, and the first state sent back under that key completes the hand-shake on
 * the host. Each phase decides which datagrams are read and what send puts out. When an
 * established link is lost, the host goes back to waiting for a greeting, and the joining side
 * opens a new connection and greets again.
 */
#include "session.h"

#include <algorithm>
#include <random>

namespace duel {

namespace {

// Datagrams read per poll at most, so a flood cannot hold the frame.
constexpr int max_reads_per_poll = 4096;

uint64_t random_u64(std::random_device& rd)
{
    return (static_cast<uint64_t>(rd()) << 32) | rd();
}

// The size must be at least that of the header, or the unsigned subtraction wraps round;
// handle_datagram checks this before calling.
std::span<const uint8_t> payload_of(const RawPacket& packet, int bytes)
{
    return std::span<const uint8_t>(packet.data, static_cast<std::size_t>(bytes) - sizeof(PacketHeader));
}

}  // namespace

session::session(role r, const uint8_t ip[4], uint16_t port) : role_(r), port_(port)
{
    std::copy(ip, ip + 4, host_ip_);
    init_sockets();
    if (role_ == role::host)
        socket_ = open_udp(port_);
    else
        open_client();
}

// The host's connection was opened on socket_, so closing that socket is enough. The joining
// side's socket belongs to conn_, and its socket_ stays -1.
session::~session()
{
    if (has_conn_ && role_ == role::join)
        client_close_connection(&conn_);
    if (socket_ >= 0)
        close_udp(socket_);
    shutdown_sockets();
}

// The new nonce makes an accept that answers an earlier greeting fail the comparison in
// handle_datagram.
void session::open_client()
{
    if (has_conn_)
        client_close_connection(&conn_);
    conn_ = client_open_connection(host_ip_, port_, tickrate, timeout_seconds);
    has_conn_ = true;
    std::random_device rd;
    nonce_ = random_u64(rd);
    keys_ = {};
    phase_ = phase::greeting;
    phase_since_ = current_jiffy();
}

double session::rtt_ms() const
{
    if (!has_conn_)
        return 0;
    return conn_.rtt * 1000.0 / static_cast<double>(jiffies_per_second());
}

uint64_t session::silent_jiffies(uint64_t now) const { return now > last_heard_ ? now - last_heard_ : 0; }

bool session::push(const record& r)
{
    if (phase_ != phase::established)
        return false;
    return stream_push(out_, r);
}

// Both sides begin numbering records at 0 here, so records left from an earlier session are
// discarded rather than sent into the new one.
void session::establish(inbox& in)
{
    phase_ = phase::established;
    state_ = link_state::playing;
    out_.pending.clear();
    out_.first_unacked = 0;
    out_.sent = {};
    in_ = {};
    in.started = true;
}

// The time of last contact is copied out first, because open_client replaces the connection that
// holds it.
void session::drop_peer(uint64_t now, inbox& in)
{
    state_ = link_state::lost;
    in.lost = true;
    last_heard_ = has_conn_ ? conn_.last_received_jiffy : now;
    keys_ = {};
    if (role_ == role::host) {
        has_conn_ = false;
        phase_ = phase::idle;
    } else {
        open_client();  // keeps trying: a fresh connection, a fresh greeting
    }
}

void session::poll(uint64_t now, inbox& in)
{
    // Read once for the whole loop: the joining side's connection is replaced only by drop_peer,
    // which runs after it.
    const int handle = role_ == role::host ? socket_ : conn_.socket;
    RawPacket packet;
    for (int i = 0; i < max_reads_per_poll; ++i) {
        uint32_t ip = 0;
        uint16_t port = 0;
        const int n = receive_udp(handle, &ip, &port, &packet, sizeof packet);
        if (n <= 0)
            break;
        handle_datagram(now, ip, port, packet, n, in);
    }
    if (phase_ == phase::established) {
        // Acknowledgements are taken in before the queue is measured below, so the queue is judged
        // by what is still waiting. A full queue ends the session even if the peer is still heard,
        // since no further record could be added to it.
        stream_acks(out_, conn_);
        // The last datagram may have been read after now was taken.
        const bool silent = now > conn_.last_received_jiffy && now - conn_.last_received_jiffy > conn_.timeout;
        if (silent || out_.pending.size() == record_ring::capacity)
            drop_peer(now, in);
    } else if (phase_ == phase::greeting && role_ == role::host && now - phase_since_ > conn_.timeout) {
        // The greeting was never answered with a state: free the place.
        has_conn_ = false;
        // The link state is left as it was, waiting or lost, because no session had begun.
        phase_ = phase::idle;
        keys_ = {};
    }
}

// The checks run in order: size, sender, protocol, decoding, and then whether the kind suits the
// role and phase. A datagram that fails one is dropped before its records or acknowledgements
// count.
void session::handle_datagram(uint64_t now, uint32_t ip, uint16_t port, const RawPacket& packet, int bytes,
                              inbox& in)
{
    if (bytes < static_cast<int>(sizeof(PacketHeader))) {
        ++drops_.too_short;
        return;
    }
    if (role_ == role::host && phase_ == phase::idle) {
        // Only a greeting of this program opens a connection.
        if (packet.header.protocol != PROTOCOL) {
            ++drops_.foreign;
            return;
        }
        // No key exists yet for this player, so the greeting is decoded without one.
        const verdict v = decode_payload(payload_of(packet, bytes), nullptr, scratch_);
        if (v != verdict::ok || scratch_.k != kind::hello) {
            ++drops_.foreign;
            return;
        }
        PacketHeader header = packet.header;
        conn_ = server_open_connection(socket_, ip, port, &header, tickrate, timeout_seconds);
        has_conn_ = true;
        std::random_device rd;
        for (uint8_t& b : keys_.key)
            b = static_cast<uint8_t>(rd());
        do
            keys_.session = rd();
        while (keys_.session == 0);
        // The accept sends this nonce back, which is how the joining side knows its own greeting
        // was answered.
        nonce_ = scratch_.nonce;
        phase_ = phase::greeting;
        phase_since_ = now;
        return;
    }
    if (!has_conn_ || ip != conn_.ip || port != conn_.port) {
        ++drops_.stranger;
        return;
    }
    if (packet.header.protocol != PROTOCOL) {
        ++drops_.foreign;
        return;
    }
    // States are read only under the session's key; before the joining
    // side has one, only the host's accept (which carries it) is.
    const session_keys* keys = phase_ == phase::established || role_ == role::host ? &keys_ : nullptr;
    const verdict v = decode_payload(payload_of(packet, bytes), keys, scratch_);
    switch (v) {
    case verdict::ok:
        break;
    case verdict::too_short:
        ++drops_.too_short;
        return;
    case verdict::foreign:
        ++drops_.foreign;
        return;
    case verdict::stale_session:
        ++drops_.stale_session;
        return;
    case verdict::bad_tag:
        ++drops_.bad_tag;
        return;
    case verdict::malformed:
        ++drops_.malformed;
        return;
    }

    PacketHeader header = packet.header;
    if (scratch_.k == kind::hello) {
        // A repeated greeting of the player being answered: only its
        // acknowledgements count.
        if (role_ == role::host && phase_ == phase::greeting && scratch_.nonce == nonce_)
            filter_packet(&conn_, ip, port, &header, bytes);
        else
            ++drops_.stale_session;
        return;
    }
    if (scratch_.k == kind::accept) {
        // Only the joining side takes an accept, and only for the greeting it is making now.
        if (role_ != role::join || scratch_.nonce != nonce_) {
            ++drops_.stale_session;
            return;
        }
        // The host repeats its accept until it hears a state, so further copies can arrive once
        // the session is running. They pass through the filter but must not start the session
        // again.
        if (filter_packet(&conn_, ip, port, &header, bytes) <= 0 || phase_ != phase::greeting)
            return;
        keys_.session = scratch_.session;
        keys_.key = scratch_.key;
        establish(in);
        return;
    }
    // A state.
    if (role_ == role::join && phase_ != phase::established) {
        ++drops_.stale_session;
        return;
    }
    // Tested before receive_state, so a state that does not fit the stream leaves the connection
    // untouched.
    if (!stream_fits(in_, scratch_)) {
        ++drops_.out_of_order;
        return;
    }
    // Only the host gets here while greeting, as the joining side returned above. A state decoded
    // under the key shows that the accept arrived.
    if (phase_ == phase::greeting) {
        // The first state of the player being answered: the session starts,
        // and its stream with it.
        if (scratch_.first_id != 0)
            return;
        // Has to come before receive_state, because it resets the receiving stream.
        establish(in);
    }
    for (const record& r : receive_state(conn_, in_, ip, port, header, bytes, scratch_))
        in.records.push_back(r);
    // Pairs the local time with the sender's, both in milliseconds, even when the state brought no
    // new record.
    in.clocks.push_back({static_cast<double>(now) * 1000.0 / static_cast<double>(jiffies_per_second()),
                         scratch_.sender_ms});
}

void session::send(uint64_t now, uint32_t sender_ms)
{
    if (!has_conn_ || now < next_send_)
        return;
    const uint64_t tick = conn_.tickout;
    // Keeps an even beat when slightly late and starts a new one when a whole tick was missed.
    // With a tick of 10 and a send due at 100, sending at 104 makes the next due at 110, but
    // sending at 115 makes it 125, so missed sends are not made up in a burst.
    next_send_ = next_send_ + tick < now ? now + tick : next_send_ + tick;
    uint8_t bytes[max_payload];
    // The greeting or accept goes out again on each send until the phase changes, which covers
    // lost datagrams.
    if (phase_ == phase::greeting) {
        const std::size_t n = role_ == role::host ? encode_accept(bytes, keys_, nonce_) : encode_hello(bytes, nonce_);
        send_packet(&conn_, bytes, static_cast<int>(n));
        return;
    }
    if (phase_ != phase::established)
        return;
    send_state(conn_, out_, keys_, sender_ms, bytes);
}

}  // namespace duel
