// The client's role: greeting, answering the challenge with its half of
// the key exchange, taking the accept, and telling a refusal or a reset
// apart from a forgery.
#include <algorithm>
#include <cstring>

#include "net_bytes.h"
#include "net_handshake.h"
#include "net_node.h"

namespace netnode {

using namespace nethandshake;
using netbytes::get16;
using netbytes::get32;
using netbytes::get64;
using netbytes::put64;

namespace {

constexpr double kGreetingIntervalMs = 50;  // greeting or answer sent again
constexpr double kAnswerRegreetMs = 4000;   // no accept for this long: greet anew
constexpr int kBadAcceptAnswers = 3;        // answers met only by accepts that do not open
// A host that says "full" may be reclaiming the place of a holder that has
// gone quiet (a probe takes a few hundred ms, and a place taken by a
// stranger who then fell silent frees only then): the join goes on
// answering this long before it reports the host full.
constexpr double kFullPatienceMs = 1000;
// The system has said nothing listens at the host's port for this long:
// joining ends. A host (or relay) a moment from starting is given that
// moment; a port with nobody behind it still ends the join within a second.
constexpr double kUnreachableMs = 400;

void give_up(NetNode* n, NetDisconnectReason reason)
{
    n->client_state = ClientState::done;
    n->event(NET_EVENT_DISCONNECTED, 0, n->host, reason);
}

void send_hello(NetNode* n)
{
    uint8_t d[NET_CORE_HANDSHAKE] = {};
    if (n->client_state == ClientState::greeting) {
        header(d, NET_KIND_GREETING, 0, 0, 0, 0);
        d[kBody] = kVersion;
        put64(d + kBody + 1, n->nonce);
    } else {
        // It answers our nonce but does not open under our keys, answer
        // after answer: whoever sends it lacks the join secret or the
        // identity key. A single copy may be a corrupted one.
        if (n->bad_accept_this_answer && ++n->bad_accept_answers >= kBadAcceptAnswers) {
            return give_up(n, n->pinned ? NET_REASON_WRONG_IDENTITY : NET_REASON_WRONG_SECRET);
        }
        n->bad_accept_this_answer = false;
        header(d, NET_KIND_ANSWER, 0, 0, 0, 0);
        d[kAnswerVersion] = kVersion;
        put64(d + kAnswerNonce, n->nonce);
        put64(d + kAnswerTime, n->cookie_time);
        put64(d + kAnswerMac, n->cookie_mac);
        std::memcpy(d + kAnswerEphemeral, n->ephemeral_public, K);
        netcrypto::seal(d + kAnswerProof, nullptr, 0, d, kAnswerProof, 0, n->pending_send_key);
        put64(d + kAnswerCheck, check(d, sizeof d, kAnswerCheck, n->nonce, n->cookie_mac));
    }
    n->send(n->host, d, sizeof d);
    n->last_hello_ms = n->now_ms;
}

void new_greeting(NetNode* n)
{
    n->client_state = ClientState::greeting;
    n->random(&n->nonce, sizeof n->nonce);
    n->random(n->ephemeral_secret, K);
    netcrypto::public_key(n->ephemeral_public, n->ephemeral_secret);
    send_hello(n);
}

void challenge(NetNode* n, const uint8_t* d)
{
    const uint8_t flags = d[kChallengeFlags];
    const uint8_t* identity = d + kChallengeIdentity;
    if (n->pinned) {
        uint8_t fp[netcrypto::kFingerprintBytes];
        netcrypto::fingerprint(fp, identity);
        if (!(flags & kFlagIdentity) || !netcrypto::same(fp, n->pin, sizeof fp)) {
            return give_up(n, NET_REASON_WRONG_IDENTITY);
        }
    }
    static const uint8_t kNoIdentity[K] = {};
    const bool has_identity = flags & kFlagIdentity;
    uint8_t dh1[K], dh2[K] = {};
    if (!netcrypto::shared_key(dh1, n->ephemeral_secret, d + kChallengeEphemeral) ||
        (has_identity && !netcrypto::shared_key(dh2, n->ephemeral_secret, identity))) {
        n->stats.dropped_bad_tag++;
        return;
    }
    n->cookie_time = get64(d + kChallengeTime);
    n->cookie_mac = get64(d + kChallengeMac);
    const Transcript t{n->nonce,
                       n->cookie_time,
                       n->cookie_mac,
                       n->ephemeral_public,
                       d + kChallengeEphemeral,
                       uint8_t(has_identity ? kFlagIdentity : 0),
                       has_identity ? identity : kNoIdentity};
    derive_keys(n->secret_key, t, dh1, dh2, n->pending_send_key, n->pending_receive_key);
    netcrypto::wipe(dh1, K);
    netcrypto::wipe(dh2, K);
    n->answering_since_ms = n->now_ms;
    n->client_state = ClientState::answering;
    n->bad_accept_this_answer = false;
    n->bad_accept_answers = 0;
    send_hello(n);
}

void accept(NetNode* n, const uint8_t* d, size_t len)
{
    const uint32_t sid = get32(d + NET_CORE_AT_SESSION);
    uint8_t plain[kAcceptPlain];
    if (len != kAcceptBytes || sid == 0) {
        n->stats.dropped_malformed++;
        return;
    }
    if (!netcrypto::open(plain, d + kAcceptSealed, len - kAcceptSealed, d, kAcceptSealed, 0,
                         n->pending_receive_key)) {
        // It answers our nonce and cookie but was not sealed with our keys:
        // whoever sent it lacks the join secret or the identity key.
        n->stats.dropped_bad_tag++;
        n->bad_accept_this_answer = true;
        return;
    }
    n->keyed_reset = plain[0] & kFlagKeyedReset;
    std::memcpy(n->reset_key, plain + 1, K);
    netcrypto::wipe(plain, sizeof plain);
    n->client_state = ClientState::connected;
    for (SentTag& t : n->sent_tags) t = SentTag();
    open_session(n, 0, n->host, sid, n->pending_send_key, n->pending_receive_key);
    netcrypto::wipe(n->pending_send_key, K);
    netcrypto::wipe(n->pending_receive_key, K);
    netcrypto::wipe(n->ephemeral_secret, K);
}

// Challenge, accept and refusal: only what answers our own greeting or
// answer, intact. Once answering, the client keeps its first cookie: the
// accept is checked under it, and the challenges to its other greetings
// bring other cookies.
void handshake(NetNode* n, const uint8_t* d, size_t len, uint8_t kind)
{
    const size_t need = kind == NET_KIND_CHALLENGE ? kChallengeBytes
                        : kind == NET_KIND_REFUSE  ? kRefuseBytes
                                                   : kAcceptBytes;
    if (len < need) {
        n->stats.dropped_malformed++;
        return;
    }
    const bool greeting = n->client_state == ClientState::greeting;
    const bool answering = n->client_state == ClientState::answering;
    if (kind == NET_KIND_CHALLENGE ? !greeting : kind == NET_KIND_ACCEPT ? !answering
                                                                          : !(greeting || answering)) {
        n->stats.dropped_duplicate++;
        return;
    }
    const size_t nonce_at = kind == NET_KIND_CHALLENGE ? kChallengeNonce
                            : kind == NET_KIND_REFUSE  ? kRefuseNonce
                                                       : kAcceptNonce;
    if (get64(d + nonce_at) != n->nonce) {
        n->stats.dropped_bad_tag++;
        return;
    }
    if (kind == NET_KIND_ACCEPT) return accept(n, d, len);
    const size_t check_at = kind == NET_KIND_CHALLENGE ? kChallengeCheck : kRefuseCheck;
    if (get64(d + check_at) != check(d, len, check_at, n->nonce, answering ? n->cookie_mac : 0)) {
        n->stats.dropped_bad_tag++;
        return;
    }
    if (kind == NET_KIND_CHALLENGE) return challenge(n, d);
    const uint8_t reason = d[kRefuseReason];
    if (reason == kRefuseFull) {
        if (n->full_since_ms < 0) n->full_since_ms = n->now_ms;
        if (n->now_ms - n->full_since_ms < kFullPatienceMs) return;
    }
    give_up(n, reason == kRefuseFull      ? NET_REASON_FULL
               : reason == kRefuseSecret  ? NET_REASON_WRONG_SECRET
               : reason == kRefuseVersion ? NET_REASON_VERSION
                                          : NET_REASON_REFUSED);
}

// A reset answers one of our datagrams of this session: its number names
// which (any of the last kSentTags, which covers the time-out at any
// sending rate up to kSentTags a time-out), its proof matches that
// datagram's tag.
void reset(NetNode* n, const uint8_t* d, size_t len)
{
    const Peer& p = *n->peers[0];
    if (n->client_state != ClientState::connected || p.state != PeerState::open ||
        len != kResetBytes || get32(d + NET_CORE_AT_SESSION) != p.session_id) {
        n->stats.dropped_stale_session++;
        return;
    }
    const uint64_t last = p.channel.next_number - 1;
    const uint64_t number = last - uint16_t(uint16_t(last) - get16(d + NET_CORE_AT_NUMBER));
    const SentTag& sent = n->sent_tags[number % kSentTags];
    uint8_t proof[NET_CORE_SEAL];
    if (number == 0 || number > last || sent.number != number) {
        n->stats.dropped_stale_session++;
        return;
    }
    reset_proof(n->keyed_reset, n->reset_key, sent.tag, proof);
    if (!netcrypto::same(proof, d + NET_CORE_HEADER, NET_CORE_SEAL)) {
        n->stats.dropped_bad_tag++;
        return;
    }
    end_session(n, 0, NET_REASON_RESET);
}

}  // namespace

void client_remember_tag(NetNode* n, uint64_t number, const uint8_t* tag)
{
    SentTag& t = n->sent_tags[number % kSentTags];
    t.number = number;
    std::memcpy(t.tag, tag, NET_CORE_SEAL);
}

void client_unreachable(NetNode* n)
{
    if (n->client_state != ClientState::greeting && n->client_state != ClientState::answering) return;
    if (n->unreachable_since_ms < 0) n->unreachable_since_ms = n->now_ms;
    if (n->now_ms - n->unreachable_since_ms >= kUnreachableMs) give_up(n, NET_REASON_NO_HOST);
}

double client_next_timer(const NetNode* n)
{
    if (n->started_ms < 0) return n->now_ms;
    if (n->client_state != ClientState::greeting && n->client_state != ClientState::answering) {
        return 1e300;
    }
    const double unreachable = n->unreachable_since_ms >= 0 ? n->unreachable_since_ms + kUnreachableMs : 1e300;
    return std::min({n->last_hello_ms + kGreetingIntervalMs, n->started_ms + n->join_timeout_ms, unreachable});
}

void client_receive(NetNode* n, const NetAddress& from, const uint8_t* d, size_t len)
{
    if (!netaddr::same_endpoint(from, n->host)) {
        n->stats.dropped_stranger++;
        return;
    }
    const uint8_t kind = d[NET_CORE_AT_KIND];
    if (kind == NET_KIND_CHALLENGE || kind == NET_KIND_ACCEPT || kind == NET_KIND_REFUSE) {
        n->unreachable_since_ms = -1;  // someone listens after all
        return handshake(n, d, len, kind);
    }
    if (kind == NET_KIND_RESET) return reset(n, d, len);
    if (kind != NET_KIND_DATA && kind != NET_KIND_GOODBYE && kind != NET_KIND_PROBE) {
        n->stats.dropped_malformed++;
        return;
    }
    const Peer& p = *n->peers[0];
    if (n->client_state != ClientState::connected || p.state != PeerState::open ||
        get32(d + NET_CORE_AT_SESSION) != p.session_id) {
        n->stats.dropped_stale_session++;
        return;
    }
    session_datagram(n, 0, d, len);
}

void client_timers(NetNode* n)
{
    if (n->started_ms < 0) {
        n->started_ms = n->now_ms;
        new_greeting(n);
        return;
    }
    if (n->client_state != ClientState::greeting && n->client_state != ClientState::answering) return;
    if (n->now_ms - n->started_ms > n->join_timeout_ms) return give_up(n, NET_REASON_TIMEOUT);
    // Some systems report an unreachable port once, not for every greeting.
    if (n->unreachable_since_ms >= 0 && n->now_ms - n->unreachable_since_ms >= kUnreachableMs) {
        return give_up(n, NET_REASON_NO_HOST);
    }
    if (n->client_state == ClientState::answering &&
        n->now_ms - n->answering_since_ms > kAnswerRegreetMs) {
        new_greeting(n);
    } else if (n->now_ms - n->last_hello_ms >= kGreetingIntervalMs) {
        send_hello(n);
    }
}

}  // namespace netnode
