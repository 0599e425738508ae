#pragma once
// Line mode, for scripts and bots: every line of the input goes to the server
// as it is, and every reply and pushed line is written out as it arrives.
#include <chrono>

#include "client/connection.hpp"

namespace quorsa::client {

// Reads lines from `input_fd` and writes the server's lines to standard
// output. Runs until the input has ended and every line sent has had its
// reply (exit status 0), or until the connection ends or fails first (status
// 1, with the reason on standard error), or until a reply is owed and
// nothing answers for `reply_timeout` (status 1, with a message): the wait
// starts when a line is sent while no reply was owed, and again at each
// reply. Lines that are empty after trimming get no reply from the server and
// are not waited for.
//
// A FAIRNESS_REVEAL (the reply to a FAIRNESS_SEED of the input) starts the
// check of the revealed seed (fair_check.hpp) against what this connection
// saw (the FAIRNESS replies, the plays made, the client seed of the request
// the reveal answers): its HISTORY requests are the client's own, their
// replies are not written out, and its progress and its result go to
// standard error. A check that fails
// makes the exit status 1.
int run_line_mode(Connection& connection, int input_fd, std::chrono::milliseconds reply_timeout);

}  // namespace quorsa::client
