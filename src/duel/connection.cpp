/*
 * Runs one side's session of a duel, as host, joining player or watcher, over a network node.
 * receive() reconnects when due, turns node events into state changes and drops peers that hold
 * the match up; run() advances the match or the watched one and sends inputs. A host seats peers
 * by their hello and, once every place is taken, sends each a start message and opens a
 * match_link, which end_match() closes again. base_ holds the plain state, from which state() and
 * current_notice() derive what is shown. Every now is in seconds, while the node's calls take
 * jiffies.
 */
#include "connection.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <random>

#include "screen.h"
#include "udp.h"

namespace duel {

// A notice takes precedence over the state: a host that is waiting again after a desync is named
// "out_of_sync", not "waiting". The "?" is reached only by a value outside the enum.
const char* state_name(net_state s, notice n)
{
    switch (n) {
    case notice::left: return "left";
    case notice::lost: return "lost";
    case notice::out_of_sync: return "out_of_sync";
    case notice::some_left: return "player_left";
    case notice::some_lost: return "player_lost";
    case notice::none: break;
    }
    switch (s) {
    case net_state::waiting: return "waiting";
    case net_state::connecting: return "connecting";
    case net_state::gathering: return "gathering";
    case net_state::watching: return "watching";
    case net_state::watch_waiting: return "watch_waiting";
    case net_state::no_answer: return "no_answer";
    case net_state::no_host: return "no_host";
    case net_state::playing: return "playing";
    case net_state::full: return "full";
    case net_state::wrong_secret: return "wrong_secret";
    case net_state::wrong_identity: return "wrong_identity";
    case net_state::version: return "version";
    case net_state::refused: return "refused";
    case net_state::out_of_sync: return "out_of_sync";
    }
    return "?";
}

// players_ and base_ are computed from host_, so host_ has to be declared before them in the
// class. A joining side assumes two players until a places or start message tells it the real
// number.
connection::connection(const options& o, recording& rec)
    : o_(o),
      rec_(rec),
      host_(o.m == mode::host),
      watcher_(o.m == mode::watch),
      players_(host_ ? o.players : 2),
      base_(host_ ? net_state::waiting : net_state::connecting)
{
    // watched_ reports back through match_begins() and tick(), so this object must stay at its
    // address while watched_ may call it.
    watched_.listen(this);
}

// A watcher's counterpart of start_match(): it opens the recording but makes no match_link, since
// a watcher sends no inputs.
void connection::match_begins(const start_message& s)
{
    players_ = s.players;
    base_ = net_state::watching;
    rec_.begin_match(s);
}

// Does for a watched match what take_confirmed() does for a played one. The sum is printed under
// c.t + 1 in both, so the traces of players and watchers can be compared line by line.
void connection::tick(const match_link::confirmed_tick& c)
{
    rec_.tick(c);
    if (c.has_sum && o_.trace)
        print_sum(c.t + 1, c.sum);
}

// The host counts the occupied places and adds itself: with peers in places 1 and 3 it returns 3.
// A joining side can only repeat the number from the last places message.
int connection::joined() const
{
    if (!host_)
        return joined_;
    int n = 0;
    for (int p : peer_of_)
        n += p >= 0 ? 1 : 0;
    return n + 1;
}

connection::~connection() { net_destroy(node_); }

// False means that the session cannot start, with the reason already on stderr. A host has its
// node at once; a joining side or watcher has only begun to connect when this returns true.
bool connection::open()
{
    const double now = static_cast<double>(current_jiffy()) / static_cast<double>(jiffies_per_second());
    if (host_) {
        NetHostConfig c{};
        c.port = o_.port;
        // Every joining player, and room for watchers (each told no when
        // there is no place for it).
        c.max_clients = players_ - 1 + max_watchers;
        c.timeout_seconds = timeout_s;
        c.join_secret = reinterpret_cast<const uint8_t*>(o_.secret.data());
        c.join_secret_len = o_.secret.size();
        const NetError e = net_host_create(&c, &node_);
        if (e != NET_OK) {
            if (e == NET_ERROR_PORT_IN_USE)
                std::fprintf(stderr, "snake_duel: port %u is in use\n", o_.port);
            else
                std::fprintf(stderr, "snake_duel: cannot open port %u: %s\n", o_.port, net_error_text(e));
            return false;
        }
        return true;
    }
    // Read once, here, so that a bad address ends the program at once and
    // every attempt goes to the same host.
    const NetError e = net_resolve(o_.where.c_str(), &host_address_);
    if (e != NET_OK) {
        std::fprintf(stderr, "snake_duel: %s: %s\n", o_.where.c_str(), net_error_text(e));
        return false;
    }
    connecting_since_ = now;
    // Here a socket that cannot be opened is reported to the caller. Later calls from receive()
    // ignore the result and rely on the retry time that connect() sets.
    return connect(now);
}

std::string connection::title() const
{
    if (host_)
        return "Morrow duel: host on port " + std::to_string(o_.port);
    if (watcher_)
        return "Morrow duel: watching " + o_.where;
    return "Morrow duel: joined " + o_.where;
}

// Adds the present node's counters to earlier_. It has to run before the node is destroyed,
// because the counters go with it, and once per node, or they would be counted twice.
void connection::keep_stats()
{
    if (!node_)
        return;
    NetStats n{};
    net_get_stats(node_, &n);
    earlier_.datagrams_sent += n.datagrams_sent;
    earlier_.bytes_sent += n.bytes_sent;
    earlier_.datagrams_received += n.datagrams_received;
    earlier_.bytes_received += n.bytes_received;
}

// Replaces the node by a new one aimed at the address resolved in open(). Clearing ever_connected_
// makes a failure of the new session count as an unanswered greeting rather than as a lost
// connection.
bool connection::connect(double now)
{
    keep_stats();
    net_destroy(node_);
    // Cleared before the new attempt so that no pointer to the destroyed node is left behind;
    // receive(), run() and wait() all test node_ for null.
    node_ = nullptr;
    NetClientConfig c{};
    c.host = host_address_;
    c.timeout_seconds = timeout_s;
    c.join_secret = reinterpret_cast<const uint8_t*>(o_.secret.data());
    c.join_secret_len = o_.secret.size();
    const NetError e = net_client_create(&c, &node_);
    // Zero means that no retry is planned; receive() connects again only for a time above zero.
    retry_at_ = 0;
    ever_connected_ = false;
    if (e != NET_OK) {
        // A socket that cannot be had now may be had in a moment.
        std::fprintf(stderr, "snake_duel: cannot open a socket: %s\n", net_error_text(e));
        retry_at_ = now + retry_after_s;
        return false;
    }
    return true;
}

// The list may hold at most 8 bytes, the size of the buffer, and the length is not checked. The
// longest message sent through here has four.
void connection::send_reliable(int peer, std::initializer_list<uint8_t> bytes)
{
    uint8_t msg[8];
    std::size_t n = 0;
    for (uint8_t b : bytes)
        msg[n++] = b;
    net_send(node_, peer, NET_RELIABLE, msg, n);
}

// Each seated player gets the same two counts but its own place as the last byte. It must follow
// every change of the seating before a match, or the joining sides show an old number of missing
// players.
void connection::send_places()
{
    for (int p = 1; p < players_; ++p)
        if (peer_of_[p] >= 0)
            send_reliable(peer_of_[p], {message_places, static_cast<uint8_t>(joined()),
                                        static_cast<uint8_t>(players_), static_cast<uint8_t>(p)});
}

// Decides what a newly greeted peer becomes: a watcher, a player in the lowest free place, or
// neither, in which case it is told so and disconnected. The hello that fills the last place also
// starts the match.
void connection::on_hello(int peer, uint8_t role, double now)
{
    for (int p : peer_of_)
        if (p == peer)
            return;  // greeted once already
    if (watchers_.watching(peer))
        return;
    if (role == role_watcher) {
        if (!watchers_.add(peer, now)) {
            // The second byte carries nothing but makes the message two bytes long, which the
            // receiver checks for. The flush sends it off before the disconnect ends the session.
            send_reliable(peer, {message_full, 0});
            net_flush(node_, current_jiffy());
            net_disconnect(node_, peer);
        }
        return;
    }
    // Place 0 is the host's own, so here it can stand for "none found". An unknown role or a
    // running match skips the search and ends in the same refusal.
    int place = 0;
    if (role == role_player && !link_)
        for (int p = 1; p < players_ && place == 0; ++p)
            if (peer_of_[p] < 0)
                place = p;
    if (place == 0) {
        // A match running or every place taken: no place for it.
        send_reliable(peer, {message_full, 0});
        net_flush(node_, current_jiffy());
        net_disconnect(node_, peer);
        return;
    }
    // The seat is taken before joined() is asked, so the newcomer is counted. With three players,
    // the first hello gives 2 < 3 and only sends places; the second gives 3 and goes on to the
    // start.
    peer_of_[place] = peer;
    if (joined() < players_) {
        send_places();
        return;
    }
    std::random_device rd;
    start_message start;
    // All sides must play from the same seed, so only the host draws it and sends it in the start
    // message.
    start.seed = (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ current_jiffy();
    // A target of 0 in the options means that none was chosen, and winning_score is used.
    start.to = o_.to ? o_.to : winning_score;
    start.players = players_;
    for (int p = 1; p < players_; ++p) {
        // Everything but the place is the same for each player. encode_start() fills msg and
        // returns the length, which is known before net_send() is entered.
        start.place = p;
        uint8_t msg[16];
        net_send(node_, peer_of_[p], NET_RELIABLE, msg, encode_start(msg, start));
    }
    start_match(start, now);
}

// Frees the place first, so that joined() and later sends no longer count the peer. Before a match
// this only reopens the seat; during one the match goes on while more than one player is present,
// and ends otherwise.
void connection::player_gone(int place, notice why, double now)
{
    peer_of_[place] = -1;
    if (!link_) {
        send_places();
        return;
    }
    link_->leave(place);
    if (link_->present() > 1) {
        // The some_ variants mark a notice about one player of a match that goes on;
        // current_notice() shows these while playing, unlike the others.
        notice_ = why == notice::left ? notice::some_left : notice::some_lost;
        notice_at_ = now;
        gone_place_ = place;
        return;
    }
    end_match(why, now);
}

// Reached on the host after the last hello and on a joining side when the start message arrives.
// The host is place 0 whatever start.place says, since that field still holds the last recipient's
// place.
void connection::start_match(const start_message& start, double now)
{
    players_ = start.players;
    link_ = std::make_unique<match_link>(start, host_ ? 0 : start.place, now);
    if (host_)
        watchers_.begin(node_, start);
    base_ = net_state::playing;
    notice_ = notice::none;
    // Setting the last send back to zero lets run() send at once, without waiting out a tick
    // counted from the previous match.
    last_send_ = 0;
    rec_.begin_match(start);
}

// Closes the match, if there is one, and sets the state to go on from: waiting for a host, a final
// out_of_sync or a planned reconnect for the other side. It also serves connections lost before
// any match began, so link_ may be null.
void connection::end_match(notice why, double now)
{
    if (link_) {
        // The ticks confirmed so far have to reach the recording, the watchers and the figures
        // before the link that holds them is destroyed.
        take_confirmed();
        figures_.add(*link_);
        link_.reset();
    }
    notice_ = why;
    notice_at_ = now;
    if (host_) {
        // The players still here go too: the next match starts with
        // whoever joins afresh.
        for (int& peer : peer_of_)
            if (peer >= 0) {
                net_disconnect(node_, peer);
                // With the seat emptied, the disconnect event that may follow finds no place for
                // this peer and is not taken for a player leaving.
                peer = -1;
            }
        base_ = net_state::waiting;
    } else if (why == notice::out_of_sync) {
        // No retry is planned here, so a joining side stays in this state. The state itself
        // carries the message, and a notice as well would show it twice.
        base_ = net_state::out_of_sync;
        notice_ = notice::none;
    } else {
        base_ = net_state::connecting;
        // Restarting this clock gives the new attempt its full time before state() calls it
        // no_answer.
        connecting_since_ = now;
        retry_at_ = now + retry_after_s;
    }
}

void connection::on_event(const NetEvent& e, double now)
{
    // The place this peer holds on the host. It stays -1 for watchers, for peers that have not
    // said hello, and on a joining side.
    int place = -1;
    if (host_)
        for (int p = 1; p < players_; ++p)
            if (peer_of_[p] == e.peer)
                place = p;
    switch (e.type) {
    case NET_EVENT_CONNECTED:
        ever_connected_ = true;
        host_absent_ = false;
        // Starts the time a new peer has to say hello; receive() disconnects it if that runs out.
        if (host_ && e.peer >= 0 && e.peer < NET_MAX_CLIENTS)
            unnamed_since_[e.peer] = now;
        if (!host_)
            send_reliable(peer_, {message_hello, watcher_ ? role_watcher : role_player});
        if (watcher_ && base_ == net_state::connecting)
            base_ = net_state::watch_waiting;
        break;
    case NET_EVENT_MESSAGE: {
        // A view into the event, not a copy: receive() reuses the same event object, so the bytes
        // are good only until the next one is fetched.
        const std::span<const uint8_t> bytes(e.data, e.len);
        if (host_) {
            watchers_.heard(e.peer, now);
            // A hello is the only reliable message the host acts on. Unreliable ones count only
            // from a seated player during a match, so a watcher cannot feed inputs into it.
            if (e.channel == NET_RELIABLE && e.len == 2 && e.data[0] == message_hello) {
                if (e.peer >= 0 && e.peer < NET_MAX_CLIENTS)
                    unnamed_since_[e.peer] = 0;
                on_hello(e.peer, e.data[1], now);
            }
            else if (link_ && place > 0 && e.channel == NET_UNRELIABLE)
                link_->receive_from(place, bytes, now);
            break;
        }
        // Once out of sync, a watcher ignores the rest of the stream, and base_ keeps its final
        // state.
        if (watcher_) {
            if (e.channel == NET_RELIABLE && e.len == 2 && e.data[0] == message_full)
                base_ = net_state::full;
            else if (e.channel == NET_RELIABLE && base_ != net_state::out_of_sync)
                watched_.receive(bytes);
            break;
        }
        start_message start;
        // The channel separates the two kinds of traffic: match messages come unreliable, while
        // start, places and full come reliable and are heeded only without a running match.
        if (e.channel == NET_UNRELIABLE) {
            if (link_)
                link_->receive(bytes, now);
        } else if (!link_ && base_ != net_state::out_of_sync && decode_start(bytes, start)) {
            start_match(start, now);
        } else if (!link_ && e.len == 4 && e.data[0] == message_places && e.data[2] >= min_players &&
                   e.data[2] <= max_players && e.data[3] >= 1 && e.data[3] < e.data[2]) {
            // The count is capped by the total, so that players() - joined() cannot go negative: a
            // message saying 5 of 3 is stored as 3 of 3. The checks above also keep the place
            // between 1 and the total less one.
            joined_ = std::min<int>(e.data[1], e.data[2]);
            players_ = e.data[2];
            my_place_ = e.data[3];
            if (base_ == net_state::connecting)
                base_ = net_state::gathering;
        } else if (!link_ && e.len == 2 && e.data[0] == message_full) {
            base_ = net_state::full;
        }
        break;
    }
    case NET_EVENT_DISCONNECTED:
        if (host_) {
            // Only a player's leaving matters; a watcher's or a stranger's
            // changes nothing here.
            watchers_.remove(e.peer);
            if (e.peer >= 0 && e.peer < NET_MAX_CLIENTS)
                unnamed_since_[e.peer] = 0;
            if (place <= 0)
                break;
            if (e.reason == NET_REASON_CLOSED)
                break;  // this side ended it, and said why then
            // Only a goodbye counts as leaving on purpose; any other reason is shown as a lost
            // connection.
            player_gone(place, e.reason == NET_REASON_GOODBYE ? notice::left : notice::lost, now);
            break;
        }
        // A joining side that was refused or went out of sync stays as it is.
        if (base_ != net_state::connecting && base_ != net_state::playing && base_ != net_state::gathering &&
            base_ != net_state::watching && base_ != net_state::watch_waiting)
            break;
        switch (e.reason) {
        case NET_REASON_CLOSED:
            break;  // this side ended it, and said why then
        case NET_REASON_GOODBYE:
            end_match(notice::left, now);
            break;
        case NET_REASON_FULL: base_ = net_state::full; break;
        case NET_REASON_WRONG_SECRET: base_ = net_state::wrong_secret; break;
        case NET_REASON_WRONG_IDENTITY: base_ = net_state::wrong_identity; break;
        case NET_REASON_VERSION: base_ = net_state::version; break;
        case NET_REASON_REFUSED: base_ = net_state::refused; break;
        case NET_REASON_NO_HOST:
            // Before the first contact a failure means that the host is not there yet, so the side
            // goes on connecting. After it, or with a match open, the same event is a loss, and
            // end_match() has to close things up.
            if (!ever_connected_ && !link_) {
                // Nothing listens there yet: say so, and try again in a moment
                // rather than at once (a new node stretches the secret again).
                host_absent_ = true;
                retry_at_ = now + retry_after_s;
            } else {
                end_match(notice::lost, now);
            }
            break;
        default:
            if (!ever_connected_ && !link_) {
                // The greeting went unanswered: greet again, still "connecting".
                retry_at_ = now;
            } else {
                end_match(notice::lost, now);
            }
            break;
        }
        break;
    default:
        break;
    }
}

// Hands on each tick that all sides have agreed on: to the watchers if this is the host, to the
// recording, and to the trace. link_ must not be null, so callers test it first.
void connection::take_confirmed()
{
    match_link::confirmed_tick c;
    while (link_->next_confirmed(c)) {
        if (host_)
            watchers_.confirmed(c);
        rec_.tick(c);
        if (c.has_sum && o_.trace)
            print_sum(c.t + 1, c.sum);
    }
}

// The order matters: a due reconnect comes first because it may create the node tested next, and
// the events are handled before the match is judged, so that the lateness checks see the newest
// inputs.
void connection::receive(double now)
{
    if (!host_ && retry_at_ > 0 && now >= retry_at_)
        connect(now);
    if (!node_)
        return;
    net_update(node_, current_jiffy());
    static thread_local NetEvent e;
    while (net_next_event(node_, &e))
        on_event(e, now);
    measure_rtt();
    // A peer that connects but never says hello would keep one of the node's client slots; it is
    // let go after timeout_s. Zero marks a slot with no such clock running.
    for (int peer = 0; host_ && peer < NET_MAX_CLIENTS; ++peer)
        if (unnamed_since_[peer] > 0 && now - unnamed_since_[peer] > timeout_s) {
            unnamed_since_[peer] = 0;
            net_disconnect(node_, peer);
        }
    if (!link_)
        return;
    take_confirmed();
    // The tick is held by value because end_match() destroys the link it was read from.
    if (const std::optional<uint64_t> bad = link_->sums().out_of_sync) {
        sync_tick_ = *bad;
        std::fprintf(stderr, "out of sync at tick %" PRIu64 "\n", sync_tick_);
        // The host needs no disconnect here, as its end_match() disconnects every seated player.
        if (!host_)
            net_disconnect(node_, peer_);
        end_match(notice::out_of_sync, now);
        if (o_.exit_on_desync)
            end_at_ = now + 3;
        return;
    }
    // However often it sends, a peer this far behind holds the match up.
    // With more than two, a joining side gives the host the time to let
    // go of a third player that holds everyone up, and then some.
    if (!host_) {
        if (link_->behind_s() > (players_ > 2 ? 2 * timeout_s : timeout_s)) {
            net_disconnect(node_, peer_);
            end_match(notice::lost, now);
        }
        return;
    }
    // Only the players furthest behind hold the match up; the others wait
    // with the host.
    uint64_t least = UINT64_MAX;
    for (int p = 1; p < players_; ++p)
        if (peer_of_[p] >= 0)
            least = std::min(least, link_->sim().known_of(p));
    // player_gone() may end the match and reset link_, so the loop tests it again on each round
    // before using it.
    for (int p = 1; p < players_ && link_; ++p)
        if (peer_of_[p] >= 0 && link_->sim().known_of(p) == least && link_->behind_s(p) > timeout_s) {
            net_disconnect(node_, peer_of_[p]);
            player_gone(p, notice::lost, now);
        }
}

// Advances whatever this side follows and returns what the match_link reports as run, which stays
// 0 for a watcher or without a match. The host also feeds its watchers here, whether or not a
// match is on.
int connection::run(double now, const input& local)
{
    if (!node_)
        return 0;
    int ran = 0;
    if (watcher_) {
        // Catching up takes a good share of this thread, never all of it.
        watched_.run(now, 0.008);
        // A tick of 0 means in sync. watched_bad_ remembers the first bad tick, so the message and
        // the disconnect happen once and not on every pass.
        if (watched_.out_of_sync_at() != 0 && watched_bad_ == 0) {
            watched_bad_ = sync_tick_ = watched_.out_of_sync_at();
            std::fprintf(stderr, "out of sync at tick %" PRIu64 "\n", sync_tick_);
            base_ = net_state::out_of_sync;
            net_disconnect(node_, peer_);
            if (o_.exit_on_desync)
                end_at_ = now + 3;
        }
    }
    if (link_) {
        ran = link_->run(now, local);
        // Inputs go out as soon as they are made; without new ones, the
        // acknowledgements and the inputs not yet acknowledged go out once a tick.
        if (ran > 0 || now - last_send_ >= 1.0 / ticks_per_second) {
            uint8_t msg[max_message];
            if (host_) {
                for (int p = 1; p < players_; ++p)
                    if (peer_of_[p] >= 0)
                        net_send(node_, peer_of_[p], NET_UNRELIABLE, msg, link_->outgoing_to(p, msg, now));
            } else {
                net_send(node_, peer_, NET_UNRELIABLE, msg, link_->outgoing(msg, now));
            }
            net_flush(node_, current_jiffy());
            last_send_ = last_flush_ = now;
        }
        take_confirmed();
    }
    if (host_) {
        watchers_.pump(node_, now);
        watcher_feed::cut cut;
        while (watchers_.next_cut(cut))
            if (o_.trace)
                print_watcher_cut(now, cut.peer, cut_reason_name(cut.why), cut.full_s, cut.messages);
    }
    // Keeps the node flushed once a tick when no match is doing it. A send just above has set
    // last_flush_ to now, so the same pass does not flush twice.
    if (now - last_flush_ >= 1.0 / ticks_per_second) {
        net_flush(node_, current_jiffy());
        last_flush_ = now;
    }
    return ran;
}

void connection::wait(double now, double until) const
{
    if (!node_ || until <= now)
        return;
    // Rounded up to whole milliseconds: with 0.4 ms left it asks for 1, where cutting off would
    // ask for 0 and keep the caller spinning.
    net_wait(node_, static_cast<int>(std::ceil((until - now) * 1000)));
}

// no_host and no_answer are never stored in base_; they are worked out here from connecting, so
// the event code has a single state to test for. A known absence of the host goes before the mere
// lack of an answer.
net_state connection::state(double now) const
{
    if (base_ == net_state::connecting && host_absent_)
        return net_state::no_host;
    if (base_ == net_state::connecting && now - connecting_since_ >= no_answer_after_s)
        return net_state::no_answer;
    return base_;
}

// Notices about one player may show during play, those about a whole match only outside it. All
// fade after notice_s except out_of_sync, which stays until another notice or the next match
// replaces it.
notice connection::current_notice(double now) const
{
    if (notice_ == notice::none)
        return notice::none;
    const bool of_one = notice_ == notice::some_left || notice_ == notice::some_lost;
    if (base_ == net_state::playing && !of_one)
        return notice::none;
    if (notice_ != notice::out_of_sync && now - notice_at_ > notice_s)
        return notice::none;
    return notice_;
}

// The host reports the slowest of its seated players, a joining side its link to the host. Without
// a measurement above zero the former value stays, so the display does not jump to nothing.
void connection::measure_rtt()
{
    // The node is this thread's alone: the window reads the copy.
    double worst = -1;
    NetPeerHealth h{};
    if (!host_) {
        if (net_peer_health(node_, peer_, &h) == NET_OK)
            worst = h.rtt_ms;
    } else {
        for (int p = 1; p < players_; ++p)
            if (peer_of_[p] >= 0 && net_peer_health(node_, peer_of_[p], &h) == NET_OK)
                worst = std::max(worst, h.rtt_ms);
    }
    if (worst > 0)
        rtt_ms_ = worst;
}

// Only reads, so tracing cannot change the match. The watcher figure is the highest traffic of a
// single watcher, both directions added, not the sum over all of them.
void connection::trace(double now, const timing& timing) const
{
    trace_line t;
    t.now = now;
    t.role = host_ ? "host" : watcher_ ? "watch" : "join";
    t.state = state_name(state(now), current_notice(now));
    t.link = link_.get();
    t.rtt_ms = rtt_ms();
    if (watcher_ && watched_.started()) {
        t.watched_tick = watched_.state().record().tick;
        t.behind = watched_.behind();
    }
    t.work_us = timing.work_us;
    t.work_max_us = timing.work_max_us;
    t.frame_ms = timing.frame_ms;
    t.passes = timing.passes;
    if (host_) {
        t.watchers = watchers_.count();
        watchers_.each_peer([&](int peer) {
            NetPeerHealth h{};
            if (net_peer_health(node_, peer, &h) == NET_OK)
                t.watcher_bps = std::max(t.watcher_bps, h.bytes_sent_per_second + h.bytes_received_per_second);
        });
    }
    print_trace(t);
}

// The running match is added to a copy of the figures, as end_match() will add it to figures_
// itself later. This can therefore be called during a match without counting it twice.
void connection::print_figures() const
{
    run_figures f = figures_;
    if (link_)
        f.add(*link_);
    NetStats n{};
    if (node_)
        net_get_stats(node_, &n);
    // The counts of the sessions before this one too (a joining side or a
    // watcher greets afresh after a loss).
    n.datagrams_sent += earlier_.datagrams_sent;
    n.bytes_sent += earlier_.bytes_sent;
    n.datagrams_received += earlier_.datagrams_received;
    n.bytes_received += earlier_.bytes_received;
    // The qualifier is needed because the member function of the same name hides the free one.
    duel::print_figures(host_ ? "host" : watcher_ ? "watch" : "join", f, n);
}

namespace {
// Makes a word that a POSIX shell reads back unchanged. Plain words stay as they are and others go
// in single quotes, with each inner quote closed, escaped and reopened: it's becomes 'it'\''s'. An
// empty string becomes ''.
std::string shell_word(const std::string& s)
{
    if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-+:/=@") ==
                          std::string::npos)
        return s;
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}
}  // namespace

// Appends to out without clearing it: first the line for a notice, if one is due, then those for
// the state, so a host can show both that a player left and that it waits again.
void status_lines(const connection& c, double now, const std::vector<std::string>& addresses,
                  std::vector<std::string>& out)
{
    const options& o = c.opts();
    switch (c.current_notice(now)) {
    case notice::left: out.push_back("the other player left"); break;
    case notice::lost:
        out.push_back(c.is_host() ? "the other player's connection was lost: waiting again"
                                  : "the other player's connection was lost: trying again");
        break;
    case notice::out_of_sync: out.push_back("out of sync at tick " + std::to_string(c.out_of_sync_tick())); break;
    case notice::some_left:
    case notice::some_lost: {
        const std::string who = std::string("the ") + player_names[colour_index(c.gone_place(), 0)] + " player";
        out.push_back(c.current_notice(now) == notice::some_left
                          ? who + " left: their snake goes on alone"
                          : who + "'s connection was lost: their snake goes on alone");
        break;
    }
    case notice::none: break;
    }
    switch (c.state(now)) {
    case net_state::waiting:
        if (c.players() == 2) {
            out.push_back("waiting for the other player; on their machine, type:");
        } else {
            // For four players with three here this gives "waiting for 1 more player (3 of 4
            // here)".
            const int more = c.players() - c.joined();
            out.push_back("waiting for " + std::to_string(more) + " more player" + (more == 1 ? "" : "s") + " (" +
                          std::to_string(c.joined()) + " of " + std::to_string(c.players()) +
                          " here); on their machines, type:");
        }
        // One complete command for each address, since the host cannot tell which of them the
        // other machine reaches. The secret is quoted so that it survives being typed into a
        // shell.
        for (const std::string& a : addresses)
            out.push_back("    snake_duel join " + a + ":" + std::to_string(o.port) +
                          (o.secret.empty() ? "" : " --secret " + shell_word(o.secret)));
        break;
    case net_state::connecting: out.push_back("connecting to " + o.where); break;
    case net_state::watching:
        out.push_back("watching " + o.where + ": " + std::to_string(c.watched().behind()) + " ticks behind");
        break;
    case net_state::watch_waiting: out.push_back("watching " + o.where + ": waiting for a match to begin"); break;
    case net_state::gathering: {
        const int more = c.players() - c.joined();
        out.push_back(std::string("joined as the ") + player_names[c.my_place()] + " player: waiting for " +
                      std::to_string(more) + " more player" + (more == 1 ? "" : "s"));
        break;
    }
    case net_state::no_answer: out.push_back("no answer from " + o.where + " yet: is the host running?"); break;
    case net_state::no_host: out.push_back("no host at " + o.where + ": trying again"); break;
    case net_state::full:
        out.push_back(c.is_watcher() ? "no room to watch: the host has " + std::to_string(max_watchers) + " watchers"
                                     : "the match is full: the host already has its players");
        break;
    case net_state::wrong_secret: out.push_back("wrong secret: the host was started with another --secret"); break;
    case net_state::wrong_identity: out.push_back("the host is not the one this side expects"); break;
    case net_state::version: out.push_back("the host runs another version of snake_duel"); break;
    case net_state::refused: out.push_back("refused: the host let nobody in (full, or another --secret)"); break;
    case net_state::out_of_sync:
        out.push_back("out of sync at tick " + std::to_string(c.out_of_sync_tick()));
        break;
    case net_state::playing: break;
    }
    // The states left over are the final ones, such as full, wrong_secret or out_of_sync, in which
    // nothing is retried and only quitting remains. A new state that can still change by itself
    // has to be added to this list.
    if (c.state(now) != net_state::playing && c.state(now) != net_state::waiting &&
        c.state(now) != net_state::connecting && c.state(now) != net_state::no_answer &&
        c.state(now) != net_state::no_host &&
        c.state(now) != net_state::gathering && c.state(now) != net_state::watching &&
        c.state(now) != net_state::watch_waiting)
        out.push_back("q ends");
}

}  // namespace duel
