#!/usr/bin/env python3
"""Recomputes one play of a quorsa server from its VERIFY reply (version 1).

    python3 verify_play.py [--commitment HASH] [--client-seed SEED] VERIFY_REPLY [PLAY]

VERIFY_REPLY is the server's whole reply line to VERIFY <session> (read from
standard input when left out); the play's server seed must have been revealed
(FAIRNESS_SEED). The script prints the outcome the play must have had: the
slots grid (15 symbols, cell index order), the roulette number, the crash
point, or the blackjack shoe (the first card dealt first: player, dealer,
player, dealer, then in order).

PLAY is the play's entry of a HISTORY reply (one JSON object). With it, the
script also checks what the ledger recorded: the outcome and what the play
paid, by the games' rules (slots paylines, roulette chips, a crash cash-out
below the crash point, a blackjack hand replayed from the shoe; a play voided
by a stopping server pays its stake back, one abandoned at a restart 0), and
that the entry names the same session, nonce and seed hash as VERIFY.

--commitment HASH is the server_seed_hash FAIRNESS showed before the play
(or the next_server_seed_hash shown before its seed came into force);
--client-seed SEED the client seed in force then (the one set or seen). The
seed must hash to the commitment and the play must use that client seed:
without them the script can only hold the server to its own word.

Prints OK and exits 0 when everything checked matches; prints MISMATCH and
what failed and exits 1 otherwise. Needs only the standard library.
"""
import argparse
import hashlib
import hmac
import json
import math
import sys


class Stream:
    """block_r = HMAC-SHA256(server_seed, "{client_seed}:{nonce}:{r}"), r = 0, 1, ..."""

    def __init__(self, server_seed, client_seed, nonce):
        self.key = server_seed.encode("ascii")
        self.prefix = f"{client_seed}:{nonce}:"
        self.round = 0
        self.buffer = b""

    def take(self, count):
        while len(self.buffer) < count:
            message = (self.prefix + str(self.round)).encode("ascii")
            self.buffer += hmac.new(self.key, message, hashlib.sha256).digest()
            self.round += 1
        taken, self.buffer = self.buffer[:count], self.buffer[count:]
        return int.from_bytes(taken, "big")

    def integer(self, m):
        """Uniform in [0, m): 4 bytes big-endian, rejected at or above the limit."""
        limit = 2**32 - 2**32 % m
        while True:
            v = self.take(4)
            if v < limit:
                return v % m

    def unit(self):
        """Uniform in [0, 1): 8 bytes big-endian, the top 53 bits."""
        return (self.take(8) >> 11) * 2.0**-53


def outcome(game_type, stream):
    if game_type == "slots":
        return "".join("CLOGDS"[stream.integer(6)] for _ in range(15))
    if game_type == "roulette":
        return stream.integer(37)
    if game_type == "crash":
        u = min(stream.unit(), 0.999999999)
        return min(max(0.99 / (1.0 - u), 1.0), 1000.0)
    if game_type == "blackjack":
        ranks = ["2", "3", "4", "5", "6", "7", "8", "9", "10", "J", "Q", "K", "A"]
        shoe = [rank + suit for _ in range(6) for suit in "CDHS" for rank in ranks]
        for i in range(311, 0, -1):
            j = stream.integer(i + 1)
            shoe[i], shoe[j] = shoe[j], shoe[i]
        return shoe
    raise ValueError("unknown game " + game_type)


# ---- What a play pays ----

SYMBOL_VALUES = {"C": 1, "L": 2, "O": 3, "G": 4, "D": 6, "S": 10}
RUN_MULTIPLIERS = {3: 1, 4: 3, 5: 14}
PAYLINE_ROWS = [[0, 0, 0, 0, 0], [1, 1, 1, 1, 1], [2, 2, 2, 2, 2], [0, 1, 2, 1, 0], [2, 1, 0, 1, 2]]


def slots_wins(grid, bet):
    """The winning paylines (1-based) and the total paid: a run of 3 or more of
    the leftmost reel's symbol pays bet x symbol value x run multiplier."""
    lines, total = [], 0
    for number, rows in enumerate(PAYLINE_ROWS, start=1):
        symbols = [grid[3 * reel + row] for reel, row in enumerate(rows)]
        run = 1
        while run < 5 and symbols[run] == symbols[0]:
            run += 1
        if run >= 3:
            lines.append(number)
            total += bet * SYMBOL_VALUES[symbols[0]] * RUN_MULTIPLIERS[run]
    return lines, total


RED = {1, 3, 5, 7, 9, 12, 14, 16, 18, 19, 21, 23, 25, 27, 30, 32, 34, 36}
OUTSIDE = {
    "low": lambda n: n <= 18,
    "high": lambda n: n >= 19,
    "even": lambda n: n % 2 == 0,
    "odd": lambda n: n % 2 == 1,
    "red": lambda n: n in RED,
    "black": lambda n: n not in RED,
}


def chip_return(target, n):
    """What one unit on `target` returns when n comes up, the stake included."""
    bet = target["bet"]
    if bet == "straight":
        return 36 if target["number"] == n else 0
    if bet == "split":
        return 18 if n in (target["a"], target["b"]) else 0
    if bet == "corner":
        return 9 if n in target["numbers"] else 0
    if n == 0:
        return 0
    if bet == "dozen":
        return 3 if (n - 1) // 12 == target["index"] else 0
    if bet == "column":
        return 3 if (n - 1) % 3 == target["index"] else 0
    if bet == "outside":
        return 2 if OUTSIDE[target["kind"]](n) else 0
    raise ValueError("unknown bet " + bet)


def card_value(card):
    rank = card[:-1]
    return 11 if rank == "A" else 10 if rank in ("J", "Q", "K") else int(rank)


def hand_total(cards):
    """Aces count 11 while that keeps the total at 21 or less, else 1."""
    total = sum(1 if card[:-1] == "A" else card_value(card) for card in cards)
    for card in cards:
        if card[:-1] == "A" and total + 10 <= 21:
            total += 10
    return total


def natural(cards):
    return len(cards) == 2 and hand_total(cards) == 21


def settle(player, dealer, bet):
    """The result of a finished hand and what it pays, the stake included."""
    p, d = hand_total(player), hand_total(dealer)
    if p > 21:
        return "bust", 0
    if natural(player) and not natural(dealer):
        return "blackjack", bet + bet + bet // 2
    if natural(dealer) and not natural(player):
        return "lose", 0
    if d > 21 or p > d:
        return "win", 2 * bet
    if p == d:
        return "push", bet
    return "lose", 0


def replay_hand(shoe, player_cards, doubled, forfeited, bet):
    """The hand dealt from the shoe with the actions its record shows: the
    player drew as many cards as it holds (one on a double) and then stood,
    unless a card took the total to 21 or over; a forfeit ends it there; the
    dealer draws to 16 and stands on every 17."""
    player, dealer, shoe = [shoe[0], shoe[2]], [shoe[1], shoe[3]], list(shoe[4:])
    if natural(player) or natural(dealer):
        return player, dealer, settle(player, dealer, bet)
    while len(player) < player_cards and hand_total(player) < 21:
        player.append(shoe.pop(0))
        if doubled:
            break
    if forfeited:
        return player, dealer, ("forfeit", 0)
    if doubled or hand_total(player) <= 21:
        while hand_total(dealer) <= 16:
            dealer.append(shoe.pop(0))
    return player, dealer, settle(player, dealer, bet)


def check_record(game_type, result, record):
    """What does not match between the recomputed outcome and the record."""
    details, bet, paid = record["details"], record["bet_amount"], record["winnings"]
    closed = details.get("result") if details.get("result") in ("voided", "abandoned") else None
    due = None
    if game_type == "slots":
        if details.get("reels") != result:
            return "recorded reels %s, the seeds give %s" % (details.get("reels"), result)
        lines, due = slots_wins(result, bet)
        shown = ",".join(str(n) for n in lines) or "-"
        if details.get("win_lines") != shown:
            return "recorded winning lines %s, the reels win on %s" % (details.get("win_lines"), shown)
    elif game_type == "roulette":
        if details.get("number") != str(result):
            return "recorded number %s, the seeds give %s" % (details.get("number"), result)
        chips = json.loads(details["bets"])["chips"]
        if sum(chip["amount"] for chip in chips) != bet:
            return "its chips do not add up to its stake %s" % bet
        due = sum(chip["amount"] * chip_return(chip["target"], result) for chip in chips)
    elif game_type == "crash":
        if details.get("crash_point") != result:
            return "recorded crash point %s, the seeds give %r" % (details.get("crash_point"), result)
        if closed:
            due = bet if closed == "voided" else 0
        elif details.get("phase") == "cashed":
            at = details["multiplier"]
            if not 1.0 <= at < result:
                return "cashed out at x%r, not below the crash point x%r" % (at, result)
            due = math.floor(min(at, 1000.0) * bet)
        elif details.get("phase") in ("crashed", "forfeit"):
            due = 0
        else:
            return "its record shows no end it could be paid by"
    elif game_type == "blackjack":
        player, dealer = details["player"], details["dealer"]
        if closed:
            dealt = [result[0], result[2]] + result[4:len(player) + 2]
            if player != dealt or dealer[0] != result[1] or dealer[1] not in ("?", result[3]) or len(dealer) != 2:
                return "the cards are %s / %s, the shoe deals %s / %s %s" % (player, dealer, dealt, result[1], result[3])
            due = bet if closed == "voided" else 0
        else:
            if details["bet"] != bet:
                return "its hand stakes %s, its row %s" % (details["bet"], bet)
            doubled = bet != details["base_bet"] and bet == 2 * details["base_bet"] and len(player) == 3
            forfeited = details["result"] == "forfeit"
            want_player, want_dealer, (end, due) = replay_hand(result, len(player), doubled, forfeited, bet)
            if (player, dealer) != (want_player, want_dealer):
                return "the cards are %s / %s, the replay deals %s / %s" % (player, dealer, want_player, want_dealer)
            if details["result"] != end or details["winnings"] != due:
                return "recorded as %s paying %s, the replay ends as %s paying %s" % (
                    details["result"], details["winnings"], end, due)
    if paid != due:
        return "paid %s, the rules pay %s" % (paid, due)
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     usage=__doc__.split("\n\n")[1].strip(),
                                     epilog=__doc__.split("\n\n", 2)[2],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("verify", nargs="?", metavar="VERIFY_REPLY", help="the VERIFY reply line")
    parser.add_argument("play", nargs="?", metavar="PLAY", help="the play's HISTORY entry (JSON)")
    parser.add_argument("--commitment", metavar="HASH", help="the server_seed_hash shown before the play")
    parser.add_argument("--client-seed", metavar="SEED", help="the client seed in force")
    args = parser.parse_args()
    reply = args.verify if args.verify is not None else sys.stdin.readline()
    play = json.loads(reply.split(" ", 1)[1])
    if play["version"] != 1:
        sys.exit("unknown version %s" % play["version"])
    seed = play["server_seed"]
    if seed is None:
        sys.exit("the server seed of this play is not revealed yet (FAIRNESS_SEED reveals it)")
    seed_hash = hashlib.sha256(seed.encode("ascii")).hexdigest()
    if seed_hash != play["server_seed_hash"]:
        sys.exit("MISMATCH: the revealed seed is not the one committed to")
    if args.commitment is not None and seed_hash != args.commitment:
        sys.exit("MISMATCH: the revealed seed does not hash to the commitment given")
    problems = []
    if args.client_seed is not None and play["client_seed"] != args.client_seed:
        problems.append("the play names client seed %s, not %s" % (play["client_seed"], args.client_seed))
    client_seed = args.client_seed if args.client_seed is not None else play["client_seed"]
    result = outcome(play["game_type"], Stream(seed, client_seed, play["nonce"]))
    print(" ".join(result) if isinstance(result, list) else result)
    if args.play is not None:
        record = json.loads(args.play)
        for key in ("session_id", "game_type", "nonce", "server_seed_hash"):
            if key in record and record[key] != play[key]:
                problems.append("the play lists %s %s, VERIFY %s" % (key, record[key], play[key]))
        wrong = check_record(play["game_type"], result, record)
        if wrong:
            problems.append(wrong)
    if problems:
        sys.exit("MISMATCH: " + "; ".join(problems))
    if args.play is not None or args.commitment is not None or args.client_seed is not None:
        print("OK")


if __name__ == "__main__":
    main()
