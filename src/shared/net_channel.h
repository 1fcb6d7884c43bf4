// One direction pair of a session after its handshake: packet numbers,
// acknowledgements, round-trip estimate, the reliable queue and the
// out-of-order window, and the message list carried in a DATA body.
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
constexpr size_t kOutOfOrderBytes = 64 * 1024;  // bytes held out of order
constexpr size_t kUnreliableQueue = 64;       // unreliable messages waiting for a flush
constexpr size_t kMsgHeaderReliable = 5, kMsgHeaderUnreliable = 3;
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
    std::vector<uint8_t> bytes;
};

struct Channel {
    // Sending.
    uint64_t next_number = 1;  // 0 belongs to the handshake
    std::array<Record, kRecords> records;
    Ring<OutMessage> reliable;  // NET_SEND_QUEUE slots once open
    uint32_t next_message_id = 0;
    Ring<std::vector<uint8_t>> unreliable;  // kUnreliableQueue slots once open
    double srtt_ms = 0, rttvar_ms = 0;
    bool ack_owed = false;
    // Receiving.
    uint64_t newest = 0;
    std::bitset<256> seen;  // bit i: packet newest - i arrived
    uint32_t next_expected = 0;
    std::array<InSlot, kWindow> out_of_order;
    size_t out_of_order_bytes = 0;
};

// Where delivered messages go.
struct Sink {
    void (*message)(void* context, NetChannel channel, const uint8_t* bytes, size_t len);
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
void mark_received(Channel& c, uint64_t number);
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

// Builds the body of the next DATA datagram into body[0..NET_MAX_DATAGRAM):
// queued messages, reliable ones due again, the acknowledgement. Returns
// its length, or 0 when nothing needs sending (no message, no ack owed and
// the last datagram went less than keep_alive_ms ago).
size_t build_body(Channel& c, double now_ms, double last_send_ms, double keep_alive_ms,
                  size_t room, uint8_t* body, uint64_t* reliable_resent);

// Retransmission time-out from the round-trip estimate.
double rto_ms(const Channel& c);
// Reliable messages not yet acknowledged.
int unacknowledged(const Channel& c);
// Bytes held in queues and the out-of-order window.
size_t held_bytes(const Channel& c);
constexpr size_t held_bytes_bound()
{
    return kOutOfOrderBytes + size_t(NET_SEND_QUEUE) * NET_MAX_MESSAGE +
           kUnreliableQueue * NET_MAX_MESSAGE;
}

}  // namespace netchannel
