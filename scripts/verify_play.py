#!/usr/bin/env python3
"""Recomputes one play of a quorsa server from its VERIFY reply (version 1).

    python3 verify_play.py 'VERIFY {"session_id":"...","game_type":"slots",...}'

Prints the outcome the play must have had: the slots grid (15 symbols, cell
index order), the roulette number, the crash point, or the blackjack shoe (the
first card dealt first: player, dealer, player, dealer, then in order). Needs
only the standard library; the server seed must have been revealed.
"""
import hashlib
import hmac
import json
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


def main():
    reply = sys.argv[1] if len(sys.argv) > 1 else sys.stdin.readline()
    play = json.loads(reply.split(" ", 1)[1])
    if play["version"] != 1:
        sys.exit("unknown version %s" % play["version"])
    seed = play["server_seed"]
    if seed is None:
        sys.exit("the server seed of this play is not revealed yet (FAIRNESS_SEED reveals it)")
    if hashlib.sha256(seed.encode("ascii")).hexdigest() != play["server_seed_hash"]:
        sys.exit("MISMATCH: the revealed seed is not the one committed to")
    result = outcome(play["game_type"], Stream(seed, play["client_seed"], play["nonce"]))
    print(" ".join(result) if isinstance(result, list) else result)


if __name__ == "__main__":
    main()
