// The host's role: greetings, answers, places and their probes, resets.
//
// Places. A newcomer whose answer holds a valid cookie takes a free place.
// When none is free (or its own address holds a session, as after a
// restart on the same port), it may take the place of a holder that no
// longer answers: the host sends that holder a sealed probe (again every
// kProbeIntervalMs) and gives the place away only if nothing of the
// holder's session came back within the give-up time. A live holder
// answers and keeps its place, and is not probed again for
// kProbeCooldownMs while it is still heard. Which holder: one of an address, then a /24 (IPv6:
// a /64), that holds more places than the newcomer's; while a probe runs, the newcomer whose
// address and network hold the fewest places has the first claim, so answers
// sent at a high rate from one address win nothing.
#include <algorithm>
#include <cstring>

#include "net_bytes.h"
#include "net_handshake.h"
#include "net_node.h"

namespace netnode {

using namespace nethandshake;
using netbytes::get32;
using netbytes::get64;
using netbytes::put64;

namespace {

constexpr double kCookieLifetimeMs = 5000;  // a challenge may be answered this long
constexpr double kProbeIntervalMs = 50;
constexpr double kProbeGiveUpMs = 250;      // at least; more for a long round trip
constexpr double kProbeCooldownMs = 1000;

using netaddr::prefix_of;
using netaddr::same_endpoint;
using netaddr::same_host;

const PeriodKey* period_key(NetNode* n, uint64_t cookie_time, bool make)
{
    const uint64_t period = cookie_time / uint64_t(kCookieLifetimeMs);
    for (const PeriodKey& k : n->period_keys) {
        if (k.period == period) return &k;
    }
    if (!make) return nullptr;
    PeriodKey& old = n->period_keys[0].period < n->period_keys[1].period ? n->period_keys[0]
                                                                         : n->period_keys[1];
    PeriodKey& slot = n->period_keys[0].period == UINT64_MAX   ? n->period_keys[0]
                      : n->period_keys[1].period == UINT64_MAX ? n->period_keys[1]
                                                               : old;
    if (!n->random(slot.secret, K)) return nullptr;
    netcrypto::public_key(slot.pub, slot.secret);
    slot.period = period;
    return &slot;
}

void send_refuse(NetNode* n, const NetAddress& to, uint64_t nonce, uint64_t mac, uint8_t reason)
{
    uint8_t r[kRefuseBytes];
    header(r, NET_KIND_REFUSE, 0, 0, 0, 0);
    put64(r + kRefuseCheck, 0);
    put64(r + kRefuseNonce, nonce);
    r[kRefuseReason] = reason;
    put64(r + kRefuseCheck, check(r, sizeof r, kRefuseCheck, nonce, mac));
    n->send(to, r, sizeof r);
}

// Whether the /24 (IPv6: /64) of `from` may have one more challenge in
// this update: a flood of greetings from one network costs the host the
// reading of them, not an answer to each, and leaves other networks their
// own share.
bool challenge_allowed(NetNode* n, const NetAddress& from)
{
    const netaddr::Prefix prefix = prefix_of(from);
    for (PrefixCount& c : n->challenges) {
        if (c.count == 0 || c.prefix == prefix) {
            c.prefix = prefix;
            return ++c.count <= kChallengesPerPrefix;
        }
    }
    // More networks than the table holds in one update: those left out are not
    // limited, so that greetings from many addresses (which may be forged)
    // cannot crowd a newcomer out of its challenge.
    return true;
}

void greeting(NetNode* n, const NetAddress& from, const uint8_t* d, size_t len)
{
    if (len < NET_CORE_HANDSHAKE) {
        n->stats.dropped_malformed++;
        return;
    }
    if (!challenge_allowed(n, from)) {
        n->stats.dropped_over_share++;
        return;
    }
    const uint64_t nonce = get64(d + kBody + 1);
    if (d[kBody] != kVersion) {
        n->stats.dropped_malformed++;
        send_refuse(n, from, nonce, 0, kRefuseVersion);
        return;
    }
    const uint64_t time = uint64_t(n->now_ms);
    const PeriodKey* key = period_key(n, time, true);
    if (!key) return;
    uint8_t r[kChallengeBytes];
    header(r, NET_KIND_CHALLENGE, 0, 0, 0, 0);
    put64(r + kChallengeCheck, 0);
    put64(r + kChallengeNonce, nonce);
    put64(r + kChallengeTime, time);
    put64(r + kChallengeMac, cookie_mac(n->cookie_key, from, time, nonce));
    std::memcpy(r + kChallengeEphemeral, key->pub, K);
    r[kChallengeFlags] = n->has_identity ? kFlagIdentity : 0;
    if (n->has_identity) std::memcpy(r + kChallengeIdentity, n->identity_public, K);
    else std::memset(r + kChallengeIdentity, 0, K);
    put64(r + kChallengeCheck, check(r, sizeof r, kChallengeCheck, nonce, 0));
    n->send(from, r, sizeof r);
}

double give_up_ms(const Peer& p) { return std::max(kProbeGiveUpMs, 2 * p.channel.srtt_ms + 100); }

// Only a datagram that acknowledges the probe answers it: one the holder's
// program sent before the probe (as the first of a session that is then
// left silent) does not.
bool probe_answered(const Peer& p)
{
    return p.probe_started_ms >= 0 && p.newest_acked >= p.probe_number;
}

// A holder that answered a probe a moment ago and is still heard keeps its
// place without another probe. One that answered once and then went quiet
// (a stranger's session that acknowledged the probe in its only datagram)
// is probed again: a live program is heard at least every keep-alive, and
// one probed once too often only answers again.
bool recently_answered(const NetNode* n, const Peer& p)
{
    return p.probe_started_ms >= 0 && probe_answered(p) && n->now_ms - p.probe_started_ms < kProbeCooldownMs &&
           n->now_ms - p.last_recv_ms < kKeepAliveMs + kProbeIntervalMs;
}

void send_probe(NetNode* n, Peer& p)
{
    send_sealed(n, p, NET_KIND_PROBE, nullptr, 0);
    p.next_probe_ms = n->now_ms + kProbeIntervalMs;
    n->stats.probes_sent++;
}

// A newcomer takes a free place: the other sessions of its address are
// probed, and one that does not answer (the same program, killed and
// started again from a new port) is sent nothing more; its place goes to
// the next newcomer with the best claim, or frees at the time-out.
void end_silent_sessions_of(NetNode* n, const NetAddress& from)
{
    for (auto& pp : n->peers) {
        Peer& p = *pp;
        if (p.state != PeerState::open || !same_host(p.address, from)) continue;
        const bool probing = p.probe_started_ms >= 0 && !probe_answered(p);
        if (probing || recently_answered(n, p)) continue;
        p.probe_started_ms = n->now_ms;
        p.probe_number = p.channel.next_number;
        p.best_claim = Claim{.prefix = 1 << 20};
        send_probe(n, p);
    }
}

enum class Verdict { wait, full, take };

// Whether a newcomer with `claim` may have the place of holder `index` now.
Verdict judge(NetNode* n, int index, const Claim& claim)
{
    Peer& p = *n->peers[size_t(index)];
    const bool probing = p.probe_started_ms >= 0 && !probe_answered(p);
    if (!probing) {
        if (recently_answered(n, p)) return Verdict::full;
        p.probe_started_ms = n->now_ms;
        p.probe_number = p.channel.next_number;
        p.best_claim = claim;
        send_probe(n, p);
        return Verdict::wait;
    }
    if (claim < p.best_claim) p.best_claim = claim;
    if (n->now_ms - p.probe_started_ms < give_up_ms(p)) return Verdict::wait;
    return claim <= p.best_claim ? Verdict::take : Verdict::wait;
}

// Where a newcomer from `from` may go: a free place (take), the place of a
// holder that failed its probe (take), none yet (wait) or none (full).
Verdict place_for(NetNode* n, const NetAddress& from, int* index)
{
    const size_t places = n->peers.size();
    for (size_t i = 0; i < places; ++i) {
        const Peer& p = *n->peers[i];
        if (p.state != PeerState::free && same_endpoint(p.address, from)) {
            *index = int(i);
            // A closing session of this address makes way once its goodbyes are sent.
            return p.state == PeerState::open ? judge(n, int(i), Claim{}) : Verdict::wait;
        }
    }
    for (size_t i = 0; i < places; ++i) {
        if (n->peers[i]->state == PeerState::free) {
            *index = int(i);
            end_silent_sessions_of(n, from);
            return Verdict::take;
        }
    }
    const netaddr::Prefix prefix = prefix_of(from);
    auto held = [&](auto same) {
        int c = 0;
        for (const auto& p : n->peers) c += p->state == PeerState::open && same(*p);
        return c;
    };
    const int new_prefix = held([&](const Peer& p) { return prefix_of(p.address) == prefix; });
    const int new_address = held([&](const Peer& p) { return same_host(p.address, from); });
    int best = -1;
    Claim best_holds;
    bool best_probing = false;
    double best_silence = -1;
    Claim claim_for_best;
    for (size_t i = 0; i < places; ++i) {
        const Peer& p = *n->peers[i];
        if (p.state != PeerState::open) continue;
        const bool probing = p.probe_started_ms >= 0 && !probe_answered(p);
        if (!probing && recently_answered(n, p)) continue;
        const netaddr::Prefix pp = prefix_of(p.address);
        const Claim holds{held([&](const Peer& q) { return prefix_of(q.address) == pp; }),
                          held([&](const Peer& q) { return same_host(q.address, p.address); })};
        const Claim claim{new_prefix - (pp == prefix), new_address - same_host(p.address, from), pp == prefix};
        if (!(claim < holds)) continue;
        const double silence = n->now_ms - p.last_recv_ms;
        // A probe under way first, then the largest holder, then the most silent.
        const bool better = best < 0 || (probing && !best_probing) ||
                            (probing == best_probing &&
                             (best_holds < holds || (!(holds < best_holds) && silence > best_silence)));
        if (better) {
            best = int(i);
            best_holds = holds;
            best_probing = probing;
            best_silence = silence;
            claim_for_best = claim;
        }
    }
    if (best < 0) return Verdict::full;
    *index = best;
    return judge(n, best, claim_for_best);
}

void answer(NetNode* n, const NetAddress& from, const uint8_t* d, size_t len)
{
    if (len < NET_CORE_HANDSHAKE || d[kAnswerVersion] != kVersion) {
        n->stats.dropped_malformed++;
        return;
    }
    const uint64_t nonce = get64(d + kAnswerNonce), time = get64(d + kAnswerTime),
                   mac = get64(d + kAnswerMac);
    const double age = n->now_ms - double(time);
    const PeriodKey* key = period_key(n, time, false);
    if (mac != cookie_mac(n->cookie_key, from, time, nonce) || age < -1 ||
        age > kCookieLifetimeMs || !key ||
        get64(d + kAnswerCheck) != check(d, len, kAnswerCheck, nonce, mac)) {
        n->stats.dropped_bad_cookie++;
        return;
    }
    // A copy of the answer that made a session: its accept again while the
    // session lives at this address (the first was lost), else nothing.
    for (size_t i = 0; i < n->peers.size(); ++i) {
        const Peer& p = *n->peers[i];
        if (p.state == PeerState::open && p.cookie_mac == mac && same_endpoint(p.address, from)) {
            n->stats.dropped_duplicate++;
            n->send(from, p.accept, sizeof p.accept);
            return;
        }
        const PastCookie& past = n->past_cookies[i];
        if (past.mac == mac && same_endpoint(past.address, from)) {
            n->stats.dropped_duplicate++;
            return;
        }
    }
    int index = -1;
    const Verdict verdict = place_for(n, from, &index);
    if (verdict == Verdict::full) {
        n->stats.dropped_full++;
        send_refuse(n, from, nonce, mac, kRefuseFull);
        return;
    }
    if (verdict == Verdict::wait) return;  // the client answers again shortly
    const uint8_t* client_ephemeral = d + kAnswerEphemeral;
    uint8_t dh1[K], dh2[K] = {}, to_host[K], to_client[K];
    if (!netcrypto::shared_key(dh1, key->secret, client_ephemeral) ||
        (n->has_identity && !netcrypto::shared_key(dh2, n->identity_secret, client_ephemeral))) {
        n->stats.dropped_bad_tag++;
        return;
    }
    static const uint8_t kNoIdentity[K] = {};
    const Transcript t{nonce, time, mac, client_ephemeral, key->pub,
                       uint8_t(n->has_identity ? kFlagIdentity : 0),
                       n->has_identity ? n->identity_public : kNoIdentity};
    derive_keys(n->secret_key, t, dh1, dh2, to_host, to_client);
    netcrypto::wipe(dh1, K);
    netcrypto::wipe(dh2, K);
    uint8_t nothing[1];
    uint8_t signed_part[kAnswerProof];
    std::memcpy(signed_part, d, kAnswerProof);
    std::memset(signed_part + kAnswerCheck, 0, 8);
    if (!netcrypto::open(nothing, d + kAnswerProof, NET_CORE_SEAL, signed_part, kAnswerProof, 0,
                         to_host)) {
        n->stats.dropped_bad_secret++;
        send_refuse(n, from, nonce, mac, kRefuseSecret);
        return;
    }
    uint32_t sid = 0;
    while (sid == 0) {
        if (!n->random(&sid, sizeof sid)) return;
    }
    if (n->peers[size_t(index)]->state == PeerState::open) {
        n->stats.places_reclaimed++;
        end_session(n, index, NET_REASON_REPLACED);
    } else if (n->peers[size_t(index)]->state == PeerState::closing) {
        n->peers[size_t(index)]->reset();
    }
    open_session(n, index, from, sid, to_client, to_host);
    Peer& p = *n->peers[size_t(index)];
    p.cookie_mac = mac;
    // The accept: the nonce in the clear, then sealed the reset key.
    uint8_t* a = p.accept;
    header(a, NET_KIND_ACCEPT, sid, 0, 0, 0);
    put64(a + kAcceptNonce, nonce);
    uint8_t plain[kAcceptPlain] = {};
    if (n->has_reset_root) {
        plain[0] = kFlagKeyedReset;
        reset_key(n->reset_root, sid, from, plain + 1);
    }
    netcrypto::seal(a + kAcceptSealed, plain, sizeof plain, a, kAcceptSealed, 0, to_client);
    netcrypto::wipe(plain, sizeof plain);
    netcrypto::wipe(to_host, K);
    netcrypto::wipe(to_client, K);
    n->send(from, p.accept, sizeof p.accept);
}

// A sealed datagram of a session this host does not know (it restarted):
// a reset, never larger than the datagram, with a proof that the client
// can check and that nobody without the host's secret can make.
void send_reset(NetNode* n, const NetAddress& to, const uint8_t* d, size_t len)
{
    uint8_t r[kResetBytes];
    std::memcpy(r, d, NET_CORE_HEADER);
    header(r, NET_KIND_RESET, get32(d + NET_CORE_AT_SESSION), netbytes::get16(d + NET_CORE_AT_NUMBER),
           0, 0);
    uint8_t key[K] = {};
    if (n->has_reset_root) reset_key(n->reset_root, get32(d + NET_CORE_AT_SESSION), to, key);
    reset_proof(n->has_reset_root, key, d + len - NET_CORE_SEAL, r + NET_CORE_HEADER);
    n->send(to, r, sizeof r);
}

}  // namespace

void host_receive(NetNode* n, const NetAddress& from, const uint8_t* d, size_t len)
{
    const uint8_t kind = d[NET_CORE_AT_KIND];
    if (kind == NET_KIND_GREETING) return greeting(n, from, d, len);
    if (kind == NET_KIND_ANSWER) return answer(n, from, d, len);
    if (kind != NET_KIND_DATA && kind != NET_KIND_GOODBYE) {
        n->stats.dropped_malformed++;
        return;
    }
    for (size_t i = 0; i < n->peers.size(); ++i) {
        const Peer& p = *n->peers[i];
        if (p.state == PeerState::free || !same_endpoint(p.address, from)) continue;
        // A session this host is closing hears its goodbyes, not a reset;
        // an older session of a live address has no one left to hear one.
        if (p.state == PeerState::closing || get32(d + NET_CORE_AT_SESSION) != p.session_id) {
            n->stats.dropped_stale_session++;
            return;
        }
        return session_datagram(n, int(i), d, len);
    }
    n->stats.dropped_stranger++;
    if (kind == NET_KIND_DATA && len >= NET_CORE_HEADER + 2 + NET_CORE_SEAL) {
        send_reset(n, from, d, len);
    }
}

void host_new_update(NetNode* n)
{
    for (PrefixCount& c : n->challenges) c = PrefixCount{};
}

bool host_gave_up(const NetNode* n, const Peer& p)
{
    return p.probe_started_ms >= 0 && !probe_answered(p) && n->now_ms - p.probe_started_ms >= give_up_ms(p);
}

void host_timers(NetNode* n)
{
    for (auto& pp : n->peers) {
        Peer& p = *pp;
        if (p.state == PeerState::open && p.probe_started_ms >= 0 && !probe_answered(p) &&
            n->now_ms - p.probe_started_ms < give_up_ms(p) && n->now_ms >= p.next_probe_ms) {
            send_probe(n, p);
        }
    }
}

}  // namespace netnode
