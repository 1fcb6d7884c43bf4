// One direction pair of a session after its handshake: packet numbers,
// acknowledgements, round-trip estimate and backoff, the reliable queue and
// the out-of-order window, large messages in pieces, and the message list
// carried in a DATA body.
// Knows nothing of keys, addresses or events: the node seals what this
// builds and hands it what it opened.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net_session.h"

namespace netchannel {

constexpr int kRecords = 256;                 // sent packets remembered for acks
constexpr int kMaxReliablePerDatagram = 32;
constexpr uint32_t kWindow = 128;             // reliable ids in flight / buffered
// Every message of the window may wait out of order: a message that
// arrived in an acknowledged datagram is never sent again, so none may be
// turned away for want of room.
constexpr size_t kOutOfOrderBytes = size_t(kWindow) * NET_MAX_MESSAGE;
constexpr size_t kUnreliableQueue = NET_UNRELIABLE_QUEUE;
constexpr size_t kMsgHeaderReliable = 5, kMsgHeaderUnreliable = 3;
constexpr size_t kBodyHeader = 4;             // cumulative ack, ack delay
constexpr double kAckDelayUnitMs = 1.0 / 64;  // of the ack delay on the wire
constexpr double kMaxRtoMs = 8000;            // the retransmission time-out's cap, backoff included
constexpr int kLossWindow = 64;               // datagrams the loss figure looks back over
constexpr size_t kLargeFirstPiece = NET_MAX_MESSAGE - 4;  // the first piece carries the length
// Kinds of a message in a DATA body.
constexpr uint8_t kUnreliable = 0, kReliable = 1, kFirstPiece = 2, kPiece = 3, kLastPiece = 4;
// The most messages one DATA body can hold (all empty, unreliable).
constexpr size_t kMaxMessagesPerDatagram = NET_MAX_DATAGRAM / kMsgHeaderUnreliable;

// A queue of fixed capacity whose slots keep their buffers' capacity when
// reused: once warm, queueing and taking make no heap allocation.
template <typename T>
class Ring {
public:
    void init(size_t capacity)
    {
        slots_.resize(capacity);
        head_ = count_ = 0;
    }
    size_t size() const { return count_; }
    size_t capacity() const { return slots_.size(); }
    bool empty() const { return count_ == 0; }
    T& operator[](size_t i) { return slots_[(head_ + i) % slots_.size()]; }
    const T& operator[](size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
    T& front() { return (*this)[0]; }
    // The caller checks size() < capacity() first.
    T& push() { return (*this)[count_++]; }
    void pop_front()
    {
        head_ = (head_ + 1) % slots_.size();
        // Empty: start again at the first slot, so a queue that is drained
        // often keeps using the same few warm slots.
        if (--count_ == 0) head_ = 0;
    }
    void clear() { head_ = count_ = 0; }

private:
    std::vector<T> slots_;
    size_t head_ = 0, count_ = 0;
};

struct OutMessage {
    uint32_t id = 0;
    uint8_t kind = kReliable;
    std::vector<uint8_t> bytes;
    double last_sent_ms = -1;
    bool acked = false;
    int sends = 0;
};

struct Record {
    uint64_t number = 0;  // 0: empty
    double sent_ms = 0;
    bool acked = false;
    uint8_t count = 0;
    uint32_t ids[kMaxReliablePerDatagram];
};

struct InSlot {
    bool have = false;
    uint8_t kind = kReliable;
    std::vector<uint8_t> bytes;
};

struct Channel {
    // Sending.
    uint64_t next_number = 1;  // 0 belongs to the handshake
    std::array<Record, kRecords> records;
    Ring<OutMessage> reliable;  // NET_SEND_QUEUE slots once open
    uint32_t next_message_id = 0;
    // The next reliable id the peer will deliver (its cumulative ack): ids
    // are sent only within kWindow of it, the room it keeps for them.
    uint32_t peer_expected = 0;
    Ring<std::vector<uint8_t>> unreliable;  // kUnreliableQueue slots once open
    double srtt_ms = 0, rttvar_ms = 0;
    int backoff = 0;              // doublings of the time-out since the peer last acknowledged
    double backoff_at_ms = -1e18;
    bool ack_owed = false;
    uint64_t reliable_resent = 0;
    // Large message being queued in pieces (one at a time).
    std::vector<uint8_t> large_out;
    size_t large_out_at = 0;      // bytes already queued as pieces
    // Receiving.
    uint64_t newest = 0;
    double newest_at_ms = 0;      // when packet `newest` arrived
    std::bitset<256> seen;  // bit i: packet newest - i arrived
    uint32_t next_expected = 0;
    std::array<InSlot, kWindow> out_of_order;
    size_t out_of_order_bytes = 0;
    // Large message being put together, and the last one put together,
    // held until the program has taken it; meanwhile reliable messages
    // wait in the out-of-order window.
    std::vector<uint8_t> partial;
    uint32_t partial_total = 0;
    bool assembling = false;
    std::vector<uint8_t> done;
    bool holding = false;
    uint64_t broken_pieces = 0;   // pieces that broke the order of a large message
};

// Where delivered messages go.
// A large message put together is in Channel::done when the sink is told
// its length (the sink may take the bytes); later reliable messages wait
// until release_large.
struct Sink {
    void (*message)(void* context, NetChannel channel, const uint8_t* bytes, size_t len);
    void (*large)(void* context, size_t len);
    void* context;
};

void open(Channel& c);
// Drops what waits to be sent or delivered (the session is closing).
void drop_queues(Channel& c);

// The packet number that the low 16 bits `number16` most likely stand
// for, next to the newest received; 0 when none can.
uint64_t expand_number(const Channel& c, uint16_t number16);
// The packet number of ours that the low 16 bits `ack16` of a received
// ack stand for; 0 when none sent.
uint64_t expand_ack(const Channel& c, uint16_t ack16);
// False when packet `number` was received already or is too old to judge.
bool is_new(const Channel& c, uint64_t number);
// Marks packet `number` received (after it passed every check).
void mark_received(Channel& c, uint64_t number, double now_ms);
// The acknowledgement fields of the next datagram sent.
uint16_t ack_field(const Channel& c);
uint32_t ack_history_field(const Channel& c);

// True when the message list of a DATA body is well formed; *messages
// counts them.
bool body_valid(const uint8_t* body, size_t len, size_t* messages);
// Takes the acknowledgements of a received datagram and delivers its
// messages (body already checked by body_valid).
void take_body(Channel& c, double now_ms, uint16_t ack16, uint32_t history, const uint8_t* body,
               size_t len, const Sink& sink, double* last_rtt_ms);
// The program has taken the large message: reliable messages held behind
// it are delivered.
void release_large(Channel& c, const Sink& sink);

// Queues a large message (the caller checked its length and that no other
// is being queued); its pieces enter the reliable queue as room allows.
void queue_large(Channel& c, const uint8_t* bytes, size_t len);
// Moves the next pieces of the large message into the reliable queue.
void feed_large(Channel& c);
// Reliable messages (pieces counted one each) queued and not yet sent, and
// sent but unacknowledged.
void reliable_counts(const Channel& c, int* queued, int* in_flight);
// Of the last kLossWindow datagrams sent whose acknowledgement is due, the
// share not acknowledged; 0 when none is due.
double loss(const Channel& c, double now_ms);

// Builds the body of the next DATA datagram into body[0..NET_MAX_DATAGRAM):
// queued messages, reliable ones due again, the acknowledgement. Returns
// its length, or 0 when nothing needs sending (no message, no ack owed and
// the last datagram went less than keep_alive_ms ago). Unreliable messages
// that do not fit stay queued for the next datagram of the same flush.
size_t build_body(Channel& c, double now_ms, double last_send_ms, double keep_alive_ms,
                  size_t room, uint8_t* body, uint64_t* reliable_resent);

// Retransmission time-out from the round-trip estimate, before backoff.
double rto_ms(const Channel& c);
// The time-out in force: doubled for each backoff step, at most kMaxRtoMs.
double backed_off_rto_ms(const Channel& c);
// Reliable messages not yet acknowledged.
int unacknowledged(const Channel& c);
// Bytes held in queues and the out-of-order window.
size_t held_bytes(const Channel& c);
constexpr size_t held_bytes_bound()
{
    return kOutOfOrderBytes + size_t(NET_SEND_QUEUE) * NET_MAX_MESSAGE +
           kUnreliableQueue * NET_MAX_MESSAGE + 3 * size_t(NET_MAX_LARGE_MESSAGE);
}

}  // namespace netchannel
