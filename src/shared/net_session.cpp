// The session layer of net_session.h: the node, its reading and sealing,
// its timers and the interface. The roles' handshakes are in net_host.cpp
// and net_client.cpp, their formats and keys in net_handshake.cpp,
// reliability in net_channel.cpp.
//
// Every datagram begins with a 17-byte header, in the clear (all fields
// little-endian):
//
//   0  protocol     u32  NET_CORE_PROTOCOL
//   4  kind         u8   NetCoreKind
//   5  session id   u32  0 before the session
//   9  number       u16  low bits of the sender's 64-bit packet number
//  11  ack          u16  low bits of the newest packet number received
//  13  ack_history  u32  bit i: packet ack - 1 - i was received
//  17  body
//
// DATA, GOODBYE and PROBE bodies are sealed (ChaCha20-Poly1305, IETF) under
// the sender's direction key, the 64-bit packet number (which the receiver
// rebuilds from the 16 bits) as nonce and the header as associated data;
// the 16-byte tag ends the datagram. A datagram replayed, rebuilt to
// another number, cut or changed in any bit does not open. The handshake's
// bodies are described in net_handshake.h.
#include "net_session.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "net_address.h"
#include "net_bytes.h"
#include "net_channel.h"
#include "net_crypto.h"
#include "net_handshake.h"
#include "net_node.h"
#include "net_platform.h"
#include "net_session_core.h"
#include "udp.h"

using namespace netnode;
using netbytes::get16;
using netbytes::get32;
using netbytes::put16;
using netbytes::put32;

namespace {

// Bytes asked of the system for each socket. bind_and_ready does not look at the outcome, so a
// smaller grant leaves the open successful and the socket merely drops sooner under a burst.
constexpr int kReceiveBuffer = 8 * 1024 * 1024;
constexpr size_t kAllEventsAtLeast = 4096;  // events a node may leave waiting, shared by its places

// Binds the new socket `h` to `any` (an unspecified address and a port),
// makes it non-blocking and grows its receive buffer; on failure closes it
// and names the cause.
NetError bind_and_ready(int h, const NetAddress& any, bool v6_socket, int* handle)
{
    sockaddr_storage addr{};
    const int len = netaddr::to_system(any, v6_socket, &addr);
    if (!net::bind_to(h, addr, net::socklen(len))) {
        // The error code is read before close_socket, since closing may overwrite it and the cause
        // of the failed bind would be lost.
        const net::bind_failure f = net::classify_bind_error(net::last_error());
        net::close_socket(h);
        return f == net::bind_failure::in_use       ? NET_ERROR_PORT_IN_USE
               : f == net::bind_failure::permission ? NET_ERROR_PERMISSION
                                                    : NET_ERROR_SOCKET;
    }
    // read_socket loops until the system says nothing is waiting. On a blocking socket that last
    // read would stall net_update, so a socket that cannot be made non-blocking is given up.
    if (!net::set_nonblocking(h)) {
        net::close_socket(h);
        return NET_ERROR_SOCKET;
    }
    net::grow_receive_buffer(h, kReceiveBuffer);
    *handle = h;
    return NET_OK;
}

// A non-blocking IPv6 UDP socket bound to [::]:port; with `dual_stack`,
// one that takes IPv4 datagrams too. NET_ERROR_SOCKET when the system has
// no IPv6 or (dual_stack) keeps the families apart.
NetError open_ipv6(uint16_t port, bool dual_stack, int* handle)
{
    *handle = -1;
    const int h = net::open_socket_v6();
    if (h < 0) return NET_ERROR_SOCKET;
    // Both options go on before the bind in bind_and_ready: the system settles who may share the
    // port, and which families the socket takes, when it is bound.
    net::set_exclusive_port(h);
    if (dual_stack && !net::set_dual_stack(h)) {
        net::close_socket(h);
        // net_host_create takes NET_ERROR_SOCKET as its cue to try IPv4 alone. A port in use or a
        // denied permission comes back as itself and ends the attempt.
        return NET_ERROR_SOCKET;
    }
    NetAddress any{};
    any.family = NET_FAMILY_IPV6;
    any.port = port;
    return bind_and_ready(h, any, true, handle);
}

// The SplitMix64 generator: the state moves on by a fixed odd step and a mixed copy of it is
// returned. Any seed will do, 0 included, and equal seeds give equal sequences. Its output can be
// predicted, so it serves scripted nodes and the simulation; real nodes draw their keys from the
// system.
uint64_t splitmix(uint64_t& s)
{
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Room one place needs in the event queue past its share: one datagram's
// messages, the out-of-order window behind them, and its session's events.
constexpr size_t kEventsPastShare = netchannel::kMaxMessagesPerDatagram + netchannel::kWindow + 4;

}  // namespace

namespace netnode {

// Events one place may leave waiting before its datagrams are dropped unread. One place gets 4096,
// 16 places get 256 each, and 100 places get 64 each, because 4096 / 100 = 40 is lifted to the
// floor. Zero or fewer places count as one, which avoids a division by zero.
size_t event_share(int places)
{
    return std::clamp(kAllEventsAtLeast / size_t(std::max(places, 1)), size_t(64), kAllEventsAtLeast);
}

// session_datagram compares a place with its share before it reads a datagram, so a place one
// event short of the share can still add a whole datagram's worth. Each place therefore has
// kEventsPastShare slots on top, and the queue has 8 more. For 16 places that is 16 * (256 +
// kEventsPastShare) + 8.
size_t event_slots(int places) { return size_t(places) * (event_share(places) + kEventsPastShare) + 8; }

}  // namespace netnode

NetNode::~NetNode()
{
    // Secrets are overwritten before their memory goes back to the allocator. A new secret field
    // in the node or in a peer needs its own line here. The socket is not closed by the
    // destructor; net_destroy does that first.
    netcrypto::wipe(secret_key, sizeof secret_key);
    netcrypto::wipe(identity_secret, sizeof identity_secret);
    netcrypto::wipe(reset_root, sizeof reset_root);
    netcrypto::wipe(ephemeral_secret, sizeof ephemeral_secret);
    netcrypto::wipe(pending_send_key, sizeof pending_send_key);
    netcrypto::wipe(pending_receive_key, sizeof pending_receive_key);
    netcrypto::wipe(reset_key, sizeof reset_key);
    for (auto& k : period_keys) netcrypto::wipe(k.secret, sizeof k.secret);
    for (auto& p : peers) {
        netcrypto::wipe(p->send_key, sizeof p->send_key);
        netcrypto::wipe(p->receive_key, sizeof p->receive_key);
    }
}

// A scripted node takes the low byte of one generator step per byte, so a seed replays the same
// keys and ids, and the call cannot fail. Other nodes pass on the system's answer, which callers
// must check.
bool NetNode::random(void* out, size_t len)
{
    if (scripted) {
        auto* p = static_cast<uint8_t*>(out);
        for (size_t i = 0; i < len; ++i) p[i] = uint8_t(splitmix(rng_state));
        return true;
    }
    return net::system_random(out, len);
}

void NetNode::set_now(uint64_t now)
{
    // Turns the program's clock into milliseconds: 90 ticks at 60 a second are 1500 ms. The node's
    // time does not run backwards; a `now` earlier than one already seen is ignored, so the
    // differences taken in the timers stay at zero or above.
    const double ms = double(now) * 1000.0 / double(jps);
    if (ms > now_ms) now_ms = ms;
}

void NetNode::send(const NetAddress& to, const uint8_t* bytes, size_t len)
{
    // Counted before the simulation has its say: a datagram it loses still counts as sent, and one
    // it doubles counts once.
    stats.datagrams_sent++;
    stats.bytes_sent += len;
    if (!simulating) return transmit(to, bytes, len);
    // The top 53 bits times 2^-53 give a value from 0 up to but not including 1. Hence a loss of 1
    // drops everything and a loss of 0 drops nothing.
    const auto chance = [this] { return double(splitmix(simulation_rng) >> 11) * 0x1.0p-53; };
    const NetSimulation& s = simulation;
    if (chance() < s.loss) {
        stats.simulated_lost++;
        return;
    }
    const int copies = chance() < s.duplicate ? 2 : 1;
    for (int c = 0; c < copies; ++c) {
        // Checked for each copy, so a doubled datagram may keep one copy and lose the other when
        // the store is nearly full. The length test protects the fixed array the bytes are copied
        // into.
        if (held.size() >= size_t(NET_SIMULATED_DATAGRAMS) || len > NET_MAX_DATAGRAM) {
            stats.simulated_lost++;
            continue;
        }
        held.emplace_back();
        netnode::HeldDatagram& h = held.back();
        // Each copy draws its own delay. With a latency of 50 and a jitter of 20 it falls due 50
        // to 70 ms from now; a reordered one gets 2 * 20 + 10 = 50 ms more, so 100 to 120, behind
        // an ordinary datagram sent at the same moment.
        h.due_ms = now_ms + s.latency_ms + s.jitter_ms * chance();
        if (chance() < s.reorder) h.due_ms += 2 * s.jitter_ms + 10;
        h.to = to;
        h.len = uint16_t(len);
        std::memcpy(h.bytes, bytes, len);
    }
}

void NetNode::release_held(bool all)
{
    // In the order due; ties in the order sent.
    for (;;) {
        // held.size() stands for "none found". The strict comparison of due times lets the
        // earliest sent win a tie. With `all` set, the due times no longer hold anything back but
        // still decide the order.
        size_t first = held.size();
        for (size_t i = 0; i < held.size(); ++i) {
            if ((all || held[i].due_ms <= now_ms) &&
                (first == held.size() || held[i].due_ms < held[first].due_ms)) {
                first = i;
            }
        }
        if (first == held.size()) return;
        transmit(held[first].to, held[first].bytes, held[first].len);
        // Erasing shifts the rest down without reordering them, which the rule for ties relies on.
        // Swapping in the last element would be quicker and would break it.
        held.erase(held.begin() + long(first));
    }
}

void NetNode::transmit(const NetAddress& to, const uint8_t* bytes, size_t len)
{
    // A scripted node touches no socket: its datagrams collect in `sent` until net_core_take_sent
    // fetches them.
    if (scripted) {
        sent.push_back(NetCoreDatagram{netaddr::packed(to), to.port,
                                       std::vector<uint8_t>(bytes, bytes + len), to});
    } else {
        // An IPv4 socket hears from IPv4 peers only, so it has no other to
        // send to (to_system gives no address then).
        sockaddr_storage system{};
        const int system_len = netaddr::to_system(to, socket_v6, &system);
        // The result of the send is not looked at. A datagram the system turns away is treated
        // like one lost on the way, and reliable messages are sent again by a later flush.
        if (system_len > 0) net::send_to_address(socket, bytes, len, system, net::socklen(system_len));
    }
}

netnode::StoredEvent* NetNode::event(NetEventType type, int peer, const NetAddress& address,
                                     NetDisconnectReason reason, NetChannel channel, const uint8_t* data,
                                     size_t len)
{
    // Each place reads only while under its share; the slots past the
    // shares take what one datagram or one update adds, so this never runs
    // full.
    if (events.size() == events.capacity()) return nullptr;
    // The slot may have been used before, so each field is set afresh, `large` and session_id
    // included. The returned pointer lets deliver_large fill in those two; it is meant for use at
    // once, before the queue moves on.
    StoredEvent& e = events.push();
    e.type = type;
    e.peer = peer;
    e.reason = reason;
    e.channel = channel;
    e.address = address;
    // With no data both ends of the range are null and the slot's bytes become empty, whatever
    // length was passed.
    e.data.assign(data, data + (data ? len : 0));
    e.large.clear();
    e.session_id = 0;
    // The place's own count of waiting events, which session_datagram holds against its share.
    // net_next_event takes one off for each event handed out; the two must stay in step or a place
    // would be starved or overfilled.
    waiting[size_t(peer)]++;
    return &e;
}

namespace netnode {

void header(uint8_t* d, uint8_t kind, uint32_t session_id, uint16_t number, uint16_t ack,
            uint32_t history)
{
    put32(d, NET_CORE_PROTOCOL);
    d[NET_CORE_AT_KIND] = kind;
    put32(d + NET_CORE_AT_SESSION, session_id);
    put16(d + NET_CORE_AT_NUMBER, number);
    // The offsets 11 and 13 are written out here and again where session_datagram reads them back;
    // a change of the layout has to touch both.
    put16(d + 11, ack);
    put32(d + 13, history);
}

// Seals one datagram for an open or closing session and sends it. The body must leave room for
// header and tag within NET_MAX_DATAGRAM, since the buffer is fixed and nothing is checked here;
// flush_peer limits its body by `room` and net_core_send_sealed tests the length.
void send_sealed(NetNode* n, Peer& p, uint8_t kind, const uint8_t* body, size_t body_len)
{
    uint8_t d[NET_MAX_DATAGRAM];
    // The number is used up here whatever becomes of the datagram. It is the nonce, and one nonce
    // must not seal two different bodies under the same key.
    const uint64_t number = p.channel.next_number++;
    // The header must be complete before the seal, which covers it as associated data. Just the
    // low 16 bits of the number travel: 65541 goes out as 5.
    header(d, kind, p.session_id, uint16_t(number), netchannel::ack_field(p.channel),
           netchannel::ack_history_field(p.channel));
    netcrypto::seal(d + NET_CORE_HEADER, body, body_len, d, NET_CORE_HEADER, number, p.send_key);
    const size_t len = NET_CORE_HEADER + body_len + NET_CORE_SEAL;
    // A client notes the number together with the tag, the last 16 bytes, before the datagram
    // leaves.
    if (!n->is_host) client_remember_tag(n, number, d + len - NET_CORE_SEAL);
    n->send(p.address, d, len);
    p.last_send_ms = n->now_ms;
    p.traffic.datagrams_sent++;
    p.traffic.bytes_sent += len;
    // The balance may drop below zero. flush_peer asks just for more than 0 before each datagram,
    // so the last one can overdraw the bucket, and later refills pay off the debt first. Goodbyes
    // are charged too, though they do not wait for the bucket.
    p.tokens -= double(len);
}

// Starts a session in the given place once a handshake has agreed on its keys. Whatever the place
// held before is reset without an event, so a session still living there has to be ended first for
// the program to hear of it.
void open_session(NetNode* n, int index, const NetAddress& address, uint32_t session_id,
                  const uint8_t send_key[32], const uint8_t receive_key[32])
{
    Peer& p = *n->peers[size_t(index)];
    p.reset();
    p.state = PeerState::open;
    p.address = address;
    p.session_id = session_id;
    std::memcpy(p.send_key, send_key, sizeof p.send_key);
    std::memcpy(p.receive_key, receive_key, sizeof p.receive_key);
    netchannel::open(p.channel);
    // Both clocks start now. Left at their reset values, the first update could take the new
    // session for one long silent and time it out.
    p.last_recv_ms = n->now_ms;
    p.window_start_ms = n->now_ms;
    // The rate comes before fill_bucket, because the size of the bucket is worked out from it.
    p.send_rate = n->send_rate;
    fill_bucket(n, p);
    n->event(NET_EVENT_CONNECTED, index, address);
}

namespace {
// The bucket holds this long of the rate (at least two datagrams): a
// flush may send a burst of that much, the rate holds over longer spans.
constexpr double kBucketMs = 50;

// The bucket's capacity in bytes. At 1,000,000 bytes a second, 50 ms are worth 50,000. A rate so
// low that 50 ms buy less than two datagrams gets room for two all the same, so that a flush is
// not held to a fragment.
double bucket_size(const Peer& p)
{
    return std::max(2.0 * double(NET_MAX_DATAGRAM), p.send_rate * kBucketMs / 1000);
}
}  // namespace

// A session starts with a full bucket and may send its first burst at once; refills count from
// this moment.
void fill_bucket(NetNode* n, Peer& p)
{
    p.tokens = bucket_size(p);
    p.tokens_at_ms = n->now_ms;
}

namespace {

// Messages the session leaves unsent, counted before they are dropped.
void count_unsent(NetNode* n, const Peer& p)
{
    // start_closing counts the messages and then moves the place to `closing`, so the second call,
    // from free_place, adds nothing for the same session.
    if (p.state != PeerState::open) return;
    n->stats.unsent_at_close += uint64_t(netchannel::unacknowledged(p.channel)) + p.channel.unreliable.size();
}

// The place is free again; the host remembers the answer that made its
// session, so a copy of that answer makes nothing.
void free_place(NetNode* n, int index)
{
    Peer& p = *n->peers[size_t(index)];
    // Counting, remembering the cookie and wiping the keys all come before reset(), which clears
    // the fields they read.
    count_unsent(n, p);
    if (n->is_host) n->past_cookies[size_t(index)] = PastCookie{p.cookie_mac, p.address};
    netcrypto::wipe(p.send_key, sizeof p.send_key);
    netcrypto::wipe(p.receive_key, sizeof p.receive_key);
    p.reset();
    // A client has one place, so freeing it ends the client's life as a whole: its state becomes
    // `done`.
    if (!n->is_host) n->client_state = ClientState::done;
}

void send_goodbye(NetNode* n, Peer& p)
{
    // A goodbye has an empty body and is still sealed, so the keys must outlive the session's end;
    // they stay until free_place.
    send_sealed(n, p, NET_KIND_GOODBYE, nullptr, 0);
    p.goodbyes_left--;
    p.next_goodbye_ms = n->now_ms + kGoodbyeIntervalMs;
}

void start_closing(NetNode* n, int index, NetDisconnectReason reason)
{
    // The program's own way out of a session. The first goodbye goes at once and the other
    // kGoodbyes - 1 follow from update_timers, in case some are lost. The program hears of the end
    // right away, while the place stays taken until the goodbyes have run out.
    Peer& p = *n->peers[size_t(index)];
    p.goodbyes_left = kGoodbyes;
    send_goodbye(n, p);
    // Counted while the state is still `open` and the queues are still full; after either of the
    // next two steps the count would be zero.
    count_unsent(n, p);
    p.state = PeerState::closing;
    netchannel::drop_queues(p.channel);
    if (!n->is_host) n->client_state = ClientState::closing;
    n->event(NET_EVENT_DISCONNECTED, index, p.address, reason);
}

void deliver_message(void* context, NetChannel channel, const uint8_t* bytes, size_t len);

// What the channel's sink carries as its untyped context. It lives on the caller's stack and is
// good for just the one take_body or release_large call it is passed to.
struct Delivery {
    NetNode* node;
    int index;
};

void deliver_message(void* context, NetChannel channel, const uint8_t* bytes, size_t len)
{
    auto* d = static_cast<Delivery*>(context);
    const Peer& p = *d->node->peers[size_t(d->index)];
    d->node->event(NET_EVENT_MESSAGE, d->index, p.address, NET_REASON_NONE, channel, bytes, len);
}

void deliver_large(void* context, size_t)
{
    // The length argument goes unused, since channel.done carries its own size.
    auto* d = static_cast<Delivery*>(context);
    Peer& p = *d->node->peers[size_t(d->index)];
    StoredEvent* e = d->node->event(NET_EVENT_LARGE_MESSAGE, d->index, p.address, NET_REASON_NONE,
                                    NET_RELIABLE);
    if (!e) {  // cannot happen (see NetNode::event); the stream must not stop for it
        p.channel.done.clear();
        p.channel.holding = false;
        return;
    }
    // The buffer changes hands without a copy, and the empty one from the fresh event goes back to
    // the channel. The hold is left in place: net_next_event lifts it once the program has taken
    // the message.
    std::swap(e->large, p.channel.done);
    // Kept so that release_large can tell this session from a later one in the same place.
    e->session_id = p.session_id;
}

}  // namespace

void end_session(NetNode* n, int index, NetDisconnectReason reason)
{
    Peer& p = *n->peers[size_t(index)];
    // The event is queued before free_place, whose reset would clear the address it reports.
    // Nothing is sent to the peer; start_closing is the way that says goodbye.
    n->event(NET_EVENT_DISCONNECTED, index, p.address, reason);
    free_place(n, index);
}

void session_datagram(NetNode* n, int index, const uint8_t* d, size_t len)
{
    // Takes one datagram for a place whose session keys are set. The cheap tests come before the
    // decryption, and nothing the datagram claims changes the session until its tag, its number
    // and its body have all passed.
    Peer& p = *n->peers[size_t(index)];
    if (len < NET_CORE_HEADER + NET_CORE_SEAL) {
        n->stats.dropped_malformed++;
        return;
    }
    // This peer's share: of the events waiting, and of this update's work.
    if (n->waiting[size_t(index)] >= n->share) {
        n->stats.dropped_backlog++;
        return;
    }
    // Counted before the tag is checked, so forged datagrams use up the share as well. net_update
    // sets it back to 0; reads made by net_wait in between count towards the same share.
    if (++p.datagrams_this_update > kPeerDatagramShare) {
        n->stats.dropped_over_share++;
        return;
    }
    // Rebuilds the 64-bit number from its low 16 bits and what has arrived so far: near 65,540, a
    // field of 6 means 65,542. A wrong guess makes a wrong nonce, and the datagram fails to open
    // below.
    const uint64_t number = netchannel::expand_number(p.channel, get16(d + NET_CORE_AT_NUMBER));
    uint8_t plain[NET_MAX_DATAGRAM];
    const size_t plain_len = len - NET_CORE_HEADER - NET_CORE_SEAL;
    if (number == 0 || !netcrypto::open(plain, d + NET_CORE_HEADER, len - NET_CORE_HEADER, d,
                                        NET_CORE_HEADER, number, p.receive_key)) {
        n->stats.dropped_bad_tag++;
        return;
    }
    // Asked after the tag has proved the number, so a real copy counts as a duplicate and a
    // forgery as a bad tag. Marking the number as received waits further still, or a forged number
    // could shut out the real datagram.
    if (!netchannel::is_new(p.channel, number)) {
        n->stats.dropped_duplicate++;
        return;
    }
    const uint8_t kind = d[NET_CORE_AT_KIND];
    size_t messages = 0;
    // DATA must parse as a whole before any of it is used; a datagram of another kind must have an
    // empty body. A malformed one is not marked as received, so it is not acknowledged either.
    if (kind == NET_KIND_DATA ? !netchannel::body_valid(plain, plain_len, &messages) : plain_len != 0) {
        n->stats.dropped_malformed++;
        return;
    }
    // Passed every check.
    netchannel::mark_received(p.channel, number, n->now_ms);
    p.last_recv_ms = n->now_ms;
    p.traffic.datagrams_received++;
    p.traffic.bytes_received += len;
    const uint64_t acked = netchannel::expand_ack(p.channel, get16(d + 11));
    // Datagrams can overtake each other, so an older acknowledgement may arrive late; the newest
    // one seen must not slip back.
    if (acked > p.newest_acked) p.newest_acked = acked;
    // The place is free and its fields are reset after this call, so nothing below may run for a
    // goodbye.
    if (kind == NET_KIND_GOODBYE) return end_session(n, index, NET_REASON_GOODBYE);
    if (kind == NET_KIND_PROBE) {
        p.channel.ack_owed = true;  // the next flush shows the session lives
        return;
    }
    Delivery delivery{n, index};
    const netchannel::Sink sink{deliver_message, deliver_large, &delivery};
    // The channel counts broken pieces over the whole session. The node's statistics take just
    // what this body added: from 3 to 5 adds 2.
    const uint64_t broken = p.channel.broken_pieces;
    netchannel::take_body(p.channel, n->now_ms, get16(d + 11), get32(d + 13), plain, plain_len, sink,
                          &n->last_rtt_ms);
    n->stats.dropped_bad_pieces += p.channel.broken_pieces - broken;
}

void release_large(NetNode* n, int index, uint32_t session_id)
{
    Peer& p = *n->peers[size_t(index)];
    // A session that ended took its hold with it; its successor's hold is
    // for a message of its own.
    if (p.state != PeerState::open || p.session_id != session_id) return;
    Delivery delivery{n, index};
    // Lifting the hold can hand on messages that waited behind the large one, so new events may be
    // queued during this call.
    netchannel::release_large(p.channel, netchannel::Sink{deliver_message, deliver_large, &delivery});
}

}  // namespace netnode

namespace {

void receive(NetNode* n, const NetAddress& from, const uint8_t* d, size_t len)
{
    n->stats.datagrams_received++;
    n->stats.bytes_received += len;
    // The test both roles share, made before either looks further. The kinds are taken as one
    // unbroken range from greeting to probe, so a new kind has to be numbered inside it or the
    // range moved.
    if (len < NET_CORE_HEADER || len > NET_MAX_DATAGRAM || get32(d) != NET_CORE_PROTOCOL ||
        d[NET_CORE_AT_KIND] < NET_KIND_GREETING || d[NET_CORE_AT_KIND] > NET_KIND_PROBE) {
        n->stats.dropped_malformed++;
        return;
    }
    if (n->is_host) host_receive(n, from, d, len);
    else client_receive(n, from, d, len);
}

// Reads what waits on the socket through the layer's own path: every read
// counts against the budget, an empty datagram and a failed read too, and
// no error ends the process.
void read_socket(NetNode* n)
{
    uint8_t buf[NET_MAX_DATAGRAM + 1];
    // The limit keeps a flood from holding net_update here while its timers wait. What is not read
    // stays in the socket for the next call.
    for (int reads = 0; reads < kMaxReadsPerUpdate; ++reads) {
        sockaddr_storage from{};
        // One byte more than any datagram of ours: a longer one reads as
        // NET_MAX_DATAGRAM + 1 and is malformed.
        const int got = net::receive_from_address(n->socket, buf, sizeof buf, &from);
        const net::receive_outcome outcome = net::classify_receive(got);
        if (outcome == net::receive_outcome::nothing_waiting) return;
        // A refusal is the system's report that nothing listens at the other end. It matters to a
        // client, whose socket is connected to one host; a host just counts it and reads on, as it
        // serves others too.
        if (outcome == net::receive_outcome::refused && !n->is_host) client_unreachable(n);
        if (outcome != net::receive_outcome::datagram) {
            n->stats.socket_errors++;
            if (outcome == net::receive_outcome::failed) return;
            continue;
        }
        NetAddress sender{};
        if (!netaddr::from_system(from, &sender)) {
            n->stats.dropped_malformed++;
            continue;
        }
        receive(n, sender, buf, size_t(got));
    }
}

// Whether the channel has messages to send now (not counting acks).
bool has_due(const netchannel::Channel& c, double now_ms)
{
    // Unreliable messages have no timer and no window: if one is queued, it is due.
    if (!c.unreliable.empty()) return true;
    const double rto = netchannel::backed_off_rto_ms(c);
    for (size_t k = 0; k < c.reliable.size(); ++k) {
        const netchannel::OutMessage& m = c.reliable[k];
        // Messages peer_expected to peer_expected + kWindow - 1 may be under way. The queue is in
        // order of id, so the first one past the window ends the search.
        if (m.id - c.peer_expected >= netchannel::kWindow) break;
        // Due when not acknowledged and either never sent or last sent at least one backed-off
        // time-out ago.
        if (!m.acked && (m.sends == 0 || now_ms - m.last_sent_ms >= rto)) return true;
    }
    return false;
}

// As many datagrams as the queues fill, up to NET_FLUSH_DATAGRAMS, while
// the rate's bucket holds bytes; the first (acknowledgements, keep-alive)
// goes whenever it is not empty.
void flush_peer(NetNode* n, Peer& p)
{
    // Adds what the rate has earned since the last flush, up to the bucket's size. At 100,000
    // bytes a second, 20 ms earn 2,000 bytes; after an overdraft of 500 that leaves 1,500.
    p.tokens = std::min(bucket_size(p), p.tokens + (n->now_ms - p.tokens_at_ms) * p.send_rate / 1000);
    p.tokens_at_ms = n->now_ms;
    uint8_t body[NET_MAX_DATAGRAM];
    const size_t room = NET_MAX_DATAGRAM - NET_CORE_HEADER - NET_CORE_SEAL;
    for (int k = 0; k < NET_FLUSH_DATAGRAMS; ++k) {
        // Before the test of the bucket, so that has_due below also sees the pieces of a large
        // message, and again each round, as pieces enter the queue bit by bit.
        netchannel::feed_large(p.channel);
        if (p.tokens <= 0) {
            if (has_due(p.channel, n->now_ms)) {
                // The loop ends right after, so a flush counts at most one held datagram for each
                // peer, however much is waiting.
                p.held_by_rate++;
                n->stats.datagrams_held_by_rate++;
            }
            break;
        }
        const size_t len = netchannel::build_body(p.channel, n->now_ms, p.last_send_ms, kKeepAliveMs,
                                                  room, body, &n->stats.reliable_resent);
        // Nothing left to say: no message due, no acknowledgement owed and no keep-alive needed.
        if (len == 0) break;
        send_sealed(n, p, NET_KIND_DATA, body, len);
    }
    // Unreliable messages do not wait for the next flush, when they would be stale. Those the
    // bucket or the limit of datagrams left behind are counted and dropped; reliable ones stay
    // queued.
    n->stats.unreliable_over_rate += p.channel.unreliable.size();
    p.channel.unreliable.clear();
}

// The rates of each session over the last whole second.
void measure_rates(NetNode* n, Peer& p)
{
    const double span = n->now_ms - p.window_start_ms;
    // The window is at least a second and longer if updates are rare, hence the division by the
    // real span: 50,000 bytes over 2,000 ms are 25,000 a second.
    if (span < 1000) return;
    const Traffic& a = p.traffic_at_window;
    const Traffic& b = p.traffic;
    const double per_s = 1000 / span;
    p.rates = Rates{double(b.bytes_sent - a.bytes_sent) * per_s,
                    double(b.datagrams_sent - a.datagrams_sent) * per_s,
                    double(b.bytes_received - a.bytes_received) * per_s,
                    double(b.datagrams_received - a.datagrams_received) * per_s};
    p.traffic_at_window = p.traffic;
    p.window_start_ms = n->now_ms;
}

// When net_update next has a timer to run: a goodbye, a time-out, or the
// client's next greeting or answer.
double next_timer_ms(const NetNode* n)
{
    // A value beyond any clock, meaning no timer at all. Resending is not among the timers,
    // because it happens when the program calls net_flush.
    double next = 1e300;
    for (const auto& pp : n->peers) {
        const Peer& p = *pp;
        if (p.state == PeerState::closing) next = std::min(next, p.next_goodbye_ms);
        if (p.state == PeerState::open) next = std::min(next, p.last_recv_ms + n->timeout_ms);
    }
    if (!n->is_host) next = std::min(next, client_next_timer(n));
    for (const HeldDatagram& h : n->held) next = std::min(next, h.due_ms);
    return next;
}

void update_timers(NetNode* n)
{
    // The places are handled before the role's own timers, which then see those freed in this
    // pass. Each place takes one step per update, so one that sends its last goodbye now is freed
    // by the next.
    for (size_t i = 0; i < n->peers.size(); ++i) {
        Peer& p = *n->peers[i];
        if (p.state == PeerState::closing) {
            if (p.goodbyes_left <= 0) free_place(n, int(i));
            else if (n->now_ms >= p.next_goodbye_ms) send_goodbye(n, p);
        } else if (p.state == PeerState::open && n->now_ms - p.last_recv_ms > n->timeout_ms) {
            // The peer has long been silent, so no goodbye is sent and the place is free at once.
            end_session(n, int(i), NET_REASON_TIMEOUT);
        } else if (p.state == PeerState::open) {
            measure_rates(n, p);
        }
    }
    if (n->is_host) host_timers(n);
    else client_timers(n);
}

// What a host's and a client's config have in common, so that make_node serves both. The pointers
// are borrowed from the caller's config and are used just while make_node runs; `secret` may be
// null when secret_len is 0.
struct NodeSetup {
    bool host;
    bool scripted;
    uint64_t seed;
    double timeout_s;
    double join_timeout_s;
    int places;
    const uint8_t* secret;
    size_t secret_len;
    const char* identity_file;     // host
    const char* host_fingerprint;  // client
};

// The join secret stretched. Nodes of the seam (tests and the fuzzer make
// hundreds, with the same few secrets) keep the last few results: the same
// function's output, without its cost each time.
bool stretch(const NodeSetup& s, uint8_t out[netcrypto::kKeyBytes])
{
    if (!s.scripted) return netcrypto::stretch_secret(out, s.secret, s.secret_len);
    struct Stretched {
        std::vector<uint8_t> secret;
        uint8_t key[netcrypto::kKeyBytes];
    };
    // Shared by all scripted nodes of the process and guarded by no lock, so these must be created
    // by one thread at a time.
    static std::vector<Stretched> recent;
    for (const Stretched& r : recent) {
        if (r.secret.size() == s.secret_len && std::equal(r.secret.begin(), r.secret.end(), s.secret)) {
            std::memcpy(out, r.key, sizeof r.key);
            return true;
        }
    }
    if (!netcrypto::stretch_secret(out, s.secret, s.secret_len)) return false;
    // Keeps four at most; the one added first goes, even if it was used lately, since a hit does
    // not move an entry.
    if (recent.size() >= 4) recent.erase(recent.begin());
    recent.push_back(Stretched{std::vector<uint8_t>(s.secret, s.secret + s.secret_len), {}});
    std::memcpy(recent.back().key, out, netcrypto::kKeyBytes);
    return true;
}

NetError make_node(const NodeSetup& s, NetNode** out)
{
    if (!netcrypto::ready()) return NET_ERROR_CRYPTO;
    // Held by unique_ptr until the end, so an early return frees the half-made node and its
    // destructor wipes whatever secrets were already loaded.
    std::unique_ptr<NetNode> n(new (std::nothrow) NetNode());
    if (!n) return NET_ERROR_CRYPTO;
    n->is_host = s.host;
    n->scripted = s.scripted;
    n->rng_state = s.seed;
    n->jps = jiffies_per_second();
    // set_now divides by this.
    if (n->jps == 0) n->jps = 1;
    // Zero means the default of 5 seconds. The join time-out falls back on the value just set: 8
    // and 0 give 8000 ms for both, 0 and 0 give 5000 for both.
    n->timeout_ms = (s.timeout_s > 0 ? s.timeout_s : 5.0) * 1000.0;
    n->join_timeout_ms = s.join_timeout_s > 0 ? s.join_timeout_s * 1000.0 : n->timeout_ms;
    for (int i = 0; i < s.places; ++i) n->peers.push_back(std::make_unique<Peer>());
    // The share and the queue's size come from the same number of places. The promise that the
    // queue does not run full holds only while the two agree.
    n->share = event_share(s.places);
    n->events.init(event_slots(s.places));
    n->waiting.assign(size_t(s.places), 0);
    if (s.host) n->past_cookies.assign(size_t(s.places), PastCookie{});
    else n->sent_tags.assign(kSentTags, SentTag{});
    if (s.secret_len > 0) {
        if (!stretch(s, n->secret_key)) return NET_ERROR_CRYPTO;
        n->has_secret = true;
    }
    if (s.host && s.identity_file) {
        const NetError e = netcrypto::read_identity(s.identity_file, n->identity_secret);
        if (e != NET_OK) return e;
        netcrypto::public_key(n->identity_public, n->identity_secret);
        n->has_identity = true;
    }
    // With neither a secret nor an identity there is nothing that lasts over a restart to derive
    // from, so no root is made. The hash reads both values and has to follow their loading above.
    if (n->has_secret || n->has_identity) {
        // What a restarted host derives again, so that its resets carry a
        // proof nobody else can make.
        static const char kLabel[] = "snake session reset root";
        netcrypto::hash(n->reset_root, sizeof n->reset_root, n->secret_key, sizeof n->secret_key,
                        {{kLabel, sizeof kLabel - 1}, {n->identity_secret, sizeof n->identity_secret}});
        n->has_reset_root = true;
    }
    if (!s.host && s.host_fingerprint) {
        if (!netcrypto::parse_fingerprint(s.host_fingerprint, n->pin)) return NET_ERROR_BAD_FINGERPRINT;
        n->pinned = true;
    }
    // Drawn through the node's own random(), so `scripted` and rng_state must be set by now; a
    // scripted node gets the same key from the same seed.
    if (!n->random(n->cookie_key, sizeof n->cookie_key)) return NET_ERROR_SOCKET;
    *out = n.release();
    return NET_OK;
}

bool host_config_ok(const NetHostConfig* c)
{
    // A null secret is fine with length 0. NaN fails the comparison with 0 and infinity fails
    // isfinite, so what make_node multiplies out is an ordinary number.
    return c && c->max_clients >= 1 && c->max_clients <= NET_MAX_CLIENTS &&
           c->join_secret_len <= NET_MAX_SECRET && (c->join_secret || !c->join_secret_len) &&
           c->timeout_seconds >= 0 && std::isfinite(c->timeout_seconds);
}

// The host a client config names: `host` when its family is set, else ip
// and port; IPv4-mapped becomes IPv4.
NetAddress client_host(const NetClientConfig* c)
{
    if (c->host.family == NET_FAMILY_NONE) return netaddr::ipv4(c->ip, c->port);
    NetAddress a = c->host;
    netaddr::normalise(&a);
    return a;
}

bool client_config_ok(const NetClientConfig* c)
{
    // Tested first, because client_host reads through the pointer.
    if (!c) return false;
    const NetAddress host = client_host(c);
    return (host.family == NET_FAMILY_IPV4 || host.family == NET_FAMILY_IPV6) && host.port != 0 &&
           c->join_secret_len <= NET_MAX_SECRET &&
           (c->join_secret || !c->join_secret_len) && c->timeout_seconds >= 0 &&
           std::isfinite(c->timeout_seconds) && c->join_timeout_seconds >= 0 &&
           std::isfinite(c->join_timeout_seconds);
}

NodeSetup host_setup(const NetHostConfig* c, bool scripted, uint64_t seed)
{
    // The 0 is the join time-out, which a host config does not have; make_node then copies the
    // session time-out into it.
    return NodeSetup{true, scripted, seed, c->timeout_seconds, 0, c->max_clients, c->join_secret,
                     c->join_secret_len, c->identity_file, nullptr};
}

NodeSetup client_setup(const NetClientConfig* c, bool scripted, uint64_t seed)
{
    // A client has exactly one place, so its peer index is 0 throughout.
    return NodeSetup{false, scripted, seed, c->timeout_seconds, c->join_timeout_seconds, 1, c->join_secret,
                     c->join_secret_len, nullptr, c->host_fingerprint};
}

}  // namespace

// --- The seam ------------------------------------------------------------------------

NetError net_core_host_create(const NetHostConfig* config, uint64_t seed, NetNode** node)
{
    if (!node) return NET_ERROR_INVALID_ARGUMENT;
    *node = nullptr;
    if (!host_config_ok(config)) return NET_ERROR_INVALID_ARGUMENT;
    // `scripted` is true here: the node opens no socket, and the caller carries its datagrams in
    // and out by hand.
    return make_node(host_setup(config, true, seed), node);
}

NetError net_core_client_create(const NetClientConfig* config, uint64_t seed, NetNode** node)
{
    if (!node) return NET_ERROR_INVALID_ARGUMENT;
    *node = nullptr;
    if (!client_config_ok(config)) return NET_ERROR_INVALID_ARGUMENT;
    const NetError e = make_node(client_setup(config, true, seed), node);
    if (e == NET_OK) {
        (*node)->host = client_host(config);
    }
    return e;
}

void net_core_receive(NetNode* node, uint64_t now, uint32_t ip, uint16_t port, const void* bytes,
                      size_t len)
{
    const NetAddress from = netaddr::ipv4(ip, port);
    net_core_receive_from(node, now, &from, bytes, len);
}

void net_core_receive_from(NetNode* node, uint64_t now, const NetAddress* from, const void* bytes,
                           size_t len)
{
    if (!node || !from || (!bytes && len)) return;
    node->set_now(now);
    NetAddress sender = *from;
    // Addresses are compared elsewhere in one form, so an IPv4 address dressed as IPv6 is turned
    // into plain IPv4 first. From here the datagram takes the same path as one read from a socket.
    netaddr::normalise(&sender);
    receive(node, sender, static_cast<const uint8_t*>(bytes), len);
}

void net_core_take_sent(NetNode* node, std::vector<NetCoreDatagram>* out)
{
    // Appends to what `out` already holds and leaves the node's list empty, so each datagram is
    // handed over once.
    for (auto& d : node->sent) out->push_back(std::move(d));
    node->sent.clear();
}

bool net_core_session(const NetNode* node, int peer, uint32_t* id, NetCoreKeys* keys)
{
    if (!node || peer < 0 || size_t(peer) >= node->peers.size()) return false;
    const Peer& p = *node->peers[size_t(peer)];
    if (p.state != PeerState::open) return false;
    *id = p.session_id;
    std::memcpy(keys->send, p.send_key, 32);
    std::memcpy(keys->receive, p.receive_key, 32);
    return true;
}

// Builds a datagram as the other end would have sent it, ready to be fed back into this node. The
// caller picks the number, so old, repeated and far-off ones can be made; the node's own counters
// do not move.
bool net_core_seal(const NetNode* node, int peer, uint8_t kind, uint64_t number, const uint8_t* body,
                   size_t len, std::vector<uint8_t>* out)
{
    if (!node || peer < 0 || size_t(peer) >= node->peers.size() ||
        NET_CORE_HEADER + len + NET_CORE_SEAL > NET_MAX_DATAGRAM) {
        return false;
    }
    const Peer& p = *node->peers[size_t(peer)];
    if (p.state != PeerState::open) return false;
    out->assign(NET_CORE_HEADER + len + NET_CORE_SEAL, 0);
    header(out->data(), kind, p.session_id, uint16_t(number), 0, 0);
    // The node's receive key is the peer's send key, hence its use for sealing here.
    netcrypto::seal(out->data() + NET_CORE_HEADER, body, len, out->data(), NET_CORE_HEADER, number,
                    p.receive_key);
    return true;
}

bool net_core_send_sealed(NetNode* node, int peer, uint8_t kind, const uint8_t* body, size_t len)
{
    if (!node || peer < 0 || size_t(peer) >= node->peers.size() ||
        NET_CORE_HEADER + len + NET_CORE_SEAL > NET_MAX_DATAGRAM) {
        return false;
    }
    Peer& p = *node->peers[size_t(peer)];
    if (p.state != PeerState::open) return false;
    // Unlike net_core_seal this is a real send in the node's own direction: it uses up a packet
    // number and is charged to the bucket.
    send_sealed(node, p, kind, body, len);
    return true;
}

size_t net_core_held_bytes(const NetNode* node)
{
    size_t total = 0;
    for (const auto& p : node->peers) total += netchannel::held_bytes(p->channel);
    // Counts the bytes of ordinary events; a large message waiting in an event is not part of this
    // sum.
    for (size_t k = 0; k < node->events.size(); ++k) total += node->events[k].data.size();
    return total;
}

size_t net_core_held_bytes_bound(int peers)
{
    // The per-place part of event_slots, each slot taken as filled with a message of the greatest
    // size, on top of what the channels may hold.
    return size_t(peers) * (netchannel::held_bytes_bound() +
                            (event_share(peers) + kEventsPastShare) * NET_MAX_MESSAGE);
}

// --- The interface -----------------------------------------------------------------

extern "C" {

const char* net_error_text(NetError error)
{
    // There is no default case, so a compiler can warn about an error code added without its text.
    // A value outside the list falls through to the last line. The strings are constants and not
    // to be freed.
    switch (error) {
    case NET_OK: return "no error";
    case NET_ERROR_PORT_IN_USE: return "port in use";
    case NET_ERROR_PERMISSION: return "permission denied";
    case NET_ERROR_SOCKET: return "socket failure";
    case NET_ERROR_BAD_ADDRESS: return "not HOST:PORT";
    case NET_ERROR_BAD_PORT: return "bad port (1 to 65535)";
    case NET_ERROR_UNKNOWN_HOST: return "unknown host";
    case NET_ERROR_INVALID_ARGUMENT: return "invalid argument";
    case NET_ERROR_NOT_CONNECTED: return "not connected";
    case NET_ERROR_TOO_LARGE: return "message too large";
    case NET_ERROR_QUEUE_FULL: return "send queue full";
    case NET_ERROR_IDENTITY: return "bad identity key file";
    case NET_ERROR_BAD_FINGERPRINT: return "not a fingerprint";
    case NET_ERROR_CRYPTO: return "cryptography unavailable";
    case NET_ERROR_NOT_JOINABLE: return "not an address to join";
    case NET_ERROR_IPV6_ADDRESS: return "an IPv6 address (read it with net_resolve)";
    }
    return "unknown error";
}

const char* net_reason_text(NetDisconnectReason reason)
{
    switch (reason) {
    case NET_REASON_NONE: return "no reason";
    case NET_REASON_GOODBYE: return "said goodbye";
    case NET_REASON_TIMEOUT: return "timed out";
    case NET_REASON_REPLACED: return "replaced by a newcomer";
    case NET_REASON_CLOSED: return "closed";
    case NET_REASON_REFUSED: return "refused";
    case NET_REASON_RESET: return "host restarted";
    case NET_REASON_FULL: return "host is full";
    case NET_REASON_WRONG_SECRET: return "wrong join secret";
    case NET_REASON_WRONG_IDENTITY: return "wrong host identity";
    case NET_REASON_VERSION: return "other protocol version";
    case NET_REASON_NO_HOST: return "no host at that address";
    }
    return "unknown reason";
}

NetError net_identity_create(const char* path)
{
    if (!path) return NET_ERROR_INVALID_ARGUMENT;
    if (!netcrypto::ready()) return NET_ERROR_CRYPTO;
    uint8_t secret[netcrypto::kKeyBytes];
    if (!net::system_random(secret, sizeof secret)) return NET_ERROR_CRYPTO;
    const NetError e = netcrypto::write_identity(path, secret);
    // Wiped whether or not the write succeeded.
    netcrypto::wipe(secret, sizeof secret);
    return e;
}

NetError net_identity_fingerprint(const char* path, char text[NET_FINGERPRINT_TEXT])
{
    if (!path || !text) return NET_ERROR_INVALID_ARGUMENT;
    if (!netcrypto::ready()) return NET_ERROR_CRYPTO;
    uint8_t secret[netcrypto::kKeyBytes], pub[netcrypto::kKeyBytes];
    const NetError e = netcrypto::read_identity(path, secret);
    if (e != NET_OK) return e;
    netcrypto::public_key(pub, secret);
    // The secret is needed just for the public key, so it is wiped before the formatting starts.
    netcrypto::wipe(secret, sizeof secret);
    uint8_t fp[netcrypto::kFingerprintBytes];
    netcrypto::fingerprint(fp, pub);
    netcrypto::fingerprint_text(text, fp);
    return NET_OK;
}

NetError try_open_udp(uint16_t port, int* handle)
{
    if (!handle) return NET_ERROR_INVALID_ARGUMENT;
    *handle = -1;
    const int h = net::open_socket();
    if (h < 0) {
        // Some systems already refuse to create the socket for want of permission, so the code is
        // sorted here as it is for a failed bind.
        return net::classify_bind_error(net::last_error()) == net::bind_failure::permission
                   ? NET_ERROR_PERMISSION
                   : NET_ERROR_SOCKET;
    }
    net::set_exclusive_port(h);
    return bind_and_ready(h, netaddr::ipv4(0, port), false, handle);
}

NetError net_host_create(const NetHostConfig* config, NetNode** node)
{
    if (!node) return NET_ERROR_INVALID_ARGUMENT;
    *node = nullptr;
    if (!host_config_ok(config)) return NET_ERROR_INVALID_ARGUMENT;
    NetNode* n = nullptr;
    // The node is made before the socket, so a bad key file or a failure of the cryptography is
    // reported without the port ever being taken.
    const NetError m = make_node(host_setup(config, false, 0), &n);
    if (m != NET_OK) return m;
    int handle = -1;
    NetError e = open_ipv6(config->port, true, &handle);
    // Noted before the fallback overwrites `e`. transmit needs it to write addresses in the form
    // this socket takes.
    n->socket_v6 = e == NET_OK;
    // No IPv6, or families the system keeps apart: IPv4 only.
    if (e == NET_ERROR_SOCKET) e = try_open_udp(config->port, &handle);
    if (e != NET_OK) {
        // No socket is left open here: the functions that open one close it themselves when they
        // fail.
        delete n;
        return e;
    }
    n->socket = handle;
    *node = n;
    return NET_OK;
}

NetError net_client_create(const NetClientConfig* config, NetNode** node)
{
    if (!node) return NET_ERROR_INVALID_ARGUMENT;
    *node = nullptr;
    if (!client_config_ok(config)) return NET_ERROR_INVALID_ARGUMENT;
    const NetAddress host = client_host(config);
    if (!netaddr::joinable(host)) return NET_ERROR_NOT_JOINABLE;
    NetNode* n = nullptr;
    const NetError m = make_node(client_setup(config, false, 0), &n);
    if (m != NET_OK) return m;
    int handle = -1;
    const bool v6 = host.family == NET_FAMILY_IPV6;
    // Port 0 lets the system choose a free one. The socket has the family of the host, as a client
    // talks to no one else.
    const NetError e = v6 ? open_ipv6(0, false, &handle) : try_open_udp(0, &handle);
    if (e != NET_OK) {
        delete n;
        return e;
    }
    // Connected to the host, the socket hears the system's report that
    // nothing listens there (it would not, unconnected).
    sockaddr_storage to{};
    const int to_len = netaddr::to_system(host, v6, &to);
    net::connect_to(handle, to, net::socklen(to_len));
    n->socket = handle;
    n->socket_v6 = v6;
    n->host = host;
    *node = n;
    return NET_OK;
}

void net_destroy(NetNode* node)
{
    if (!node) return;
    // No update will follow, so the goodbyes still due are sent in one go instead of at intervals:
    // all of them for an open session, the remaining ones for one already closing.
    for (auto& pp : node->peers) {
        Peer& p = *pp;
        if (p.state == PeerState::open) {
            for (int i = 0; i < kGoodbyes; ++i) send_sealed(node, p, NET_KIND_GOODBYE, nullptr, 0);
        } else if (p.state == PeerState::closing) {
            while (p.goodbyes_left-- > 0) send_sealed(node, p, NET_KIND_GOODBYE, nullptr, 0);
        }
    }
    // Goodbyes held back by a simulation must leave now, while the socket is still open; this has
    // to stay between the loop and the closing.
    node->release_held(true);
    if (node->socket >= 0) close_udp(node->socket);
    delete node;
}

void net_update(NetNode* node, uint64_t now)
{
    if (!node) return;
    node->set_now(now);
    for (auto& p : node->peers) p->datagrams_this_update = 0;
    if (node->is_host) host_new_update(node);
    if (!node->scripted) read_socket(node);
    // After the reading, so that a datagram already waiting in the socket counts as a sign of life
    // before a time-out is judged. Held datagrams go last, which lets those the timers just sent
    // leave in the same update if they are due.
    update_timers(node);
    node->release_held(false);
}

bool net_next_event(NetNode* node, NetEvent* event)
{
    if (!node || !event) return false;
    // The bytes net_large_message hands out last until the next call here, even if that call finds
    // no event.
    node->large_taken.clear();
    if (node->events.empty()) return false;
    StoredEvent& e = node->events.front();
    event->type = e.type;
    event->peer = e.peer;
    event->reason = e.reason;
    event->channel = e.channel;
    event->ip = netaddr::packed(e.address);
    event->port = e.address.port;
    event->address = e.address;
    event->len = uint32_t(e.data.size());
    if (!e.data.empty()) std::memcpy(event->data, e.data.data(), e.data.size());
    // Copied out before the pop: `e` refers to a slot that new events may then overwrite.
    const uint32_t large_session = e.session_id;
    if (e.type == NET_EVENT_LARGE_MESSAGE) {
        event->len = uint32_t(e.large.size());
        std::swap(node->large_taken, e.large);
        e.large = {};  // the slot keeps no message-sized buffer
    }
    // Makes room in the place's share, so its datagrams are read again.
    node->waiting[size_t(e.peer)]--;
    // Popped before release_large, which may queue events of its own and needs the slots.
    node->events.pop_front();
    // The program has the message: what its sender sent after it may come.
    if (event->type == NET_EVENT_LARGE_MESSAGE) release_large(node, event->peer, large_session);
    return true;
}

// Queues a message for one open session; nothing leaves before the next net_flush. An empty
// message is allowed, with `bytes` null or not.
NetError net_send(NetNode* node, int peer, NetChannel channel, const void* bytes, size_t len)
{
    if (!node || (!bytes && len) || (channel != NET_RELIABLE && channel != NET_UNRELIABLE) ||
        peer < 0 || size_t(peer) >= node->peers.size()) {
        return NET_ERROR_INVALID_ARGUMENT;
    }
    Peer& p = *node->peers[size_t(peer)];
    if (p.state != PeerState::open) return NET_ERROR_NOT_CONNECTED;
    if (len > NET_MAX_MESSAGE) return NET_ERROR_TOO_LARGE;
    const auto* b = static_cast<const uint8_t*>(bytes);
    netchannel::Channel& c = p.channel;
    if (channel == NET_RELIABLE) {
        // Behind a large message still entering the queue, so as not to
        // come between its pieces.
        if (c.reliable.size() >= size_t(NET_SEND_QUEUE) || !c.large_out.empty()) {
            return NET_ERROR_QUEUE_FULL;
        }
        // The slot may have carried an earlier message, so each field is set. With `sends` at 0
        // has_due finds it due at once, whatever the time-out.
        netchannel::OutMessage& m = c.reliable.push();
        m.id = c.next_message_id++;
        m.kind = netchannel::kReliable;
        m.bytes.assign(b, b + len);
        m.last_sent_ms = -1;
        m.acked = false;
        m.sends = 0;
    } else {
        // When the queue is full the new message is refused and the older ones stay. The next
        // flush empties the queue in any case.
        if (c.unreliable.size() >= netchannel::kUnreliableQueue) return NET_ERROR_QUEUE_FULL;
        c.unreliable.push().assign(b, b + len);
    }
    return NET_OK;
}

NetError net_send_large(NetNode* node, int peer, const void* bytes, size_t len)
{
    if (!node || !bytes || peer < 0 || size_t(peer) >= node->peers.size()) {
        return NET_ERROR_INVALID_ARGUMENT;
    }
    Peer& p = *node->peers[size_t(peer)];
    if (p.state != PeerState::open) return NET_ERROR_NOT_CONNECTED;
    if (len > NET_MAX_LARGE_MESSAGE) return NET_ERROR_TOO_LARGE;
    // An empty large_out is how the channel shows that no large message is entering, so one of
    // length 0 could not be told from none.
    if (len == 0) return NET_ERROR_INVALID_ARGUMENT;
    // One at a time in each session; the next is accepted when the last piece of this one has
    // entered the reliable queue.
    if (!p.channel.large_out.empty()) return NET_ERROR_QUEUE_FULL;
    netchannel::queue_large(p.channel, static_cast<const uint8_t*>(bytes), len);
    return NET_OK;
}

size_t net_large_message(const NetNode* node, void* buffer, size_t capacity)
{
    if (!node) return 0;
    const std::vector<uint8_t>& m = node->large_taken;
    // Copies no more than fits, yet the full size is returned, so a call with a null buffer tells
    // how much room is needed.
    if (buffer) std::memcpy(buffer, m.data(), std::min(capacity, m.size()));
    return m.size();
}

NetError net_set_send_rate(NetNode* node, int peer, double bytes_per_second)
{
    // Written as a negation so that NaN is refused too. The least rate is one full datagram a
    // second.
    if (!node || !(bytes_per_second >= double(NET_MAX_DATAGRAM)) || !std::isfinite(bytes_per_second) ||
        peer < -1 || (peer >= 0 && size_t(peer) >= node->peers.size())) {
        return NET_ERROR_INVALID_ARGUMENT;
    }
    if (peer == -1) node->send_rate = bytes_per_second;
    for (size_t i = 0; i < node->peers.size(); ++i) {
        // A rate set for one peer lasts as long as its session, because open_session starts from
        // the node's rate. Peer -1 changes that default and all places alike.
        if (peer == -1 || size_t(peer) == i) node->peers[i]->send_rate = bytes_per_second;
    }
    return NET_OK;
}

NetError net_peer_health(const NetNode* node, int peer, NetPeerHealth* health)
{
    if (!node || !health || peer < 0 || size_t(peer) >= node->peers.size()) {
        return NET_ERROR_INVALID_ARGUMENT;
    }
    const Peer& p = *node->peers[size_t(peer)];
    if (p.state != PeerState::open) return NET_ERROR_NOT_CONNECTED;
    const netchannel::Channel& c = p.channel;
    NetPeerHealth h{};
    h.rtt_ms = c.srtt_ms;
    h.rtt_variation_ms = c.rttvar_ms;
    // This and the silence below are measured against the node's clock, which stands still between
    // the calls that pass it a time.
    h.loss = netchannel::loss(c, node->now_ms);
    h.bytes_sent_per_second = p.rates.bytes_sent;
    h.bytes_received_per_second = p.rates.bytes_received;
    h.datagrams_sent_per_second = p.rates.datagrams_sent;
    h.datagrams_received_per_second = p.rates.datagrams_received;
    h.reliable_resent = c.reliable_resent;
    netchannel::reliable_counts(c, &h.reliable_queued, &h.reliable_in_flight);
    h.unreliable_queued = int(c.unreliable.size());
    h.since_heard_ms = node->now_ms - p.last_recv_ms;
    h.retransmit_timeout_ms = netchannel::backed_off_rto_ms(c);
    h.send_rate = p.send_rate;
    h.datagrams_held_by_rate = p.held_by_rate;
    *health = h;
    return NET_OK;
}

void net_flush(NetNode* node, uint64_t now)
{
    if (!node) return;
    node->set_now(now);
    for (auto& pp : node->peers) {
        // A closing session is left out: its queues were dropped, and its goodbyes belong to
        // update_timers.
        if (pp->state == PeerState::open && !(node->is_host && host_gave_up(node, *pp))) {
            flush_peer(node, *pp);
        }
    }
    node->release_held(false);
}

NetError net_simulate(NetNode* node, const NetSimulation* simulation)
{
    if (!node) return NET_ERROR_INVALID_ARGUMENT;
    // No settings means all zeros, which turns the simulation off.
    NetSimulation s{};
    if (simulation) s = *simulation;
    // Both tests are written so that NaN fails them.
    const auto share = [](double v) { return v >= 0 && v <= 1; };
    const auto ms = [](double v) { return v >= 0 && v <= 10000; };
    if (!share(s.loss) || !share(s.duplicate) || !share(s.reorder) || !ms(s.latency_ms) ||
        !ms(s.jitter_ms)) {
        return NET_ERROR_INVALID_ARGUMENT;
    }
    node->simulation = s;
    node->simulating = s.loss > 0 || s.duplicate > 0 || s.reorder > 0 || s.latency_ms > 0 || s.jitter_ms > 0;
    if (node->simulating) {
        // Room for the full store is taken once, so that sending does not have to move held
        // datagrams to a larger block.
        if (node->held.capacity() == 0) node->held.reserve(NET_SIMULATED_DATAGRAMS);
        // Zero marks a generator not yet seeded, and the lowest bit is set so that a seed is not
        // zero. Later changes of the settings carry on with the same sequence.
        if (node->simulation_rng == 0) {
            node->random(&node->simulation_rng, sizeof node->simulation_rng);
            node->simulation_rng |= 1;
        }
    } else {
        // send() now goes straight out, so what is still held is sent first, due or not, and is
        // not overtaken or forgotten.
        node->release_held(true);
    }
    return NET_OK;
}

void net_disconnect(NetNode* node, int peer)
{
    if (!node || peer < 0 || size_t(peer) >= node->peers.size()) return;
    Peer& p = *node->peers[size_t(peer)];
    if (p.state == PeerState::open) {
        start_closing(node, peer, NET_REASON_CLOSED);
    } else if (!node->is_host && (node->client_state == ClientState::greeting ||
                                  node->client_state == ClientState::answering)) {
        // A client still in its handshake has no session to say goodbye to: it stops and reports
        // the end under index 0. In the remaining states the session is ending or gone, and the
        // call does nothing.
        node->client_state = ClientState::done;
        node->event(NET_EVENT_DISCONNECTED, 0, node->host, NET_REASON_CLOSED);
    }
}

bool net_wait(NetNode* node, int timeout_ms)
{
    // A scripted node has no socket to wait on and gets false at once.
    if (!node || node->socket < 0) return false;
    node->set_now(current_jiffy());
    const size_t events_before = node->events.size();
    // A timer already due does not cut the wait short: it is net_update's
    // to run, and returning at once would spin a loop that only waits.
    const double next = next_timer_ms(node);
    double wait_ms = std::max(timeout_ms, 0);
    // Rounded up so as not to wake just short of the timer: with one due in 12.3 ms and a limit of
    // 50 the wait is 13 ms.
    if (next > node->now_ms) wait_ms = std::min(wait_ms, std::ceil(next - node->now_ms));
    if (net::wait_readable(node->socket, int(wait_ms))) {
        // Time passed during the wait; without a fresh clock the datagrams would be stamped with
        // the moment the wait began.
        node->set_now(current_jiffy());
        read_socket(node);
    }
    node->set_now(current_jiffy());
    node->release_held(false);
    // True when there is something to do: a new event to fetch, or a timer for net_update to run.
    // The timers themselves are not run here.
    return node->events.size() > events_before || next_timer_ms(node) <= node->now_ms;
}

int net_socket(const NetNode* node) { return node ? node->socket : -1; }

int net_unacknowledged(const NetNode* node, int peer)
{
    if (!node || peer < 0 || size_t(peer) >= node->peers.size()) return 0;
    const Peer& p = *node->peers[size_t(peer)];
    // So 0 means either that all is acknowledged or that there is no open session;
    // net_peer_connected tells the two apart.
    if (p.state != PeerState::open) return 0;
    return netchannel::unacknowledged(p.channel);
}

bool net_peer_connected(const NetNode* node, int peer)
{
    return node && peer >= 0 && size_t(peer) < node->peers.size() &&
           node->peers[size_t(peer)]->state == PeerState::open;
}

uint16_t net_local_port(const NetNode* node)
{
    return node && node->socket >= 0 ? udp_local_port(node->socket) : 0;
}

void net_get_stats(const NetNode* node, NetStats* stats)
{
    if (!node || !stats) return;
    *stats = node->stats;
    // The last round trip measured in any session serves when none is open. Otherwise the smoothed
    // value of the first open place replaces it, so on a host with many clients it speaks for that
    // one; net_peer_health gives each its own.
    stats->rtt_ms = node->last_rtt_ms;
    for (const auto& p : node->peers) {
        if (p->state == PeerState::open) {
            stats->rtt_ms = p->channel.srtt_ms;
            break;
        }
    }
}

}  // extern "C"
