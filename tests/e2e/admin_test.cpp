// quorsa-admin beside a running server on the same ledger: what the
// operator books, the players see at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "kit/process_kit.hpp"

using namespace e2e;

namespace {

// quorsa-admin run to its end in `dir` on the ledger `db`, with `input` on
// its standard input.
RunResult run_admin(const fs::path& dir, const std::string& db, std::vector<std::string> args,
                    const std::string& input = "") {
    // The options go in front of the command, giving for example "--db <db> --operator ops credit
    // alice 500 ...".
    args.insert(args.begin(), {"--db", db, "--operator", "ops"});
    // The file is written even when there is no input: the tool then reads an end of file at once
    // and does not wait on the test's own standard input.
    write_file(dir / "stdin.txt", input);
    RunResult result;
    const pid_t pid = quorsa::kit::spawn_logged(QUORSA_ADMIN_BINARY, args, dir, std::nullopt, dir / "admin.out",
                                                dir / "admin.err", {}, dir / "stdin.txt");
    // Without a child process there is nothing to wait for and no output to read.
    if (pid < 0) return result;
    result.status = quorsa::kit::wait_exit_status(pid);
    result.out = read_file(dir / "admin.out");
    result.err = read_file(dir / "admin.err");
    return result;
}

}  // namespace

TEST(AdminTool, ACreditAndANewPasswordBesideARunningServerReachThePlayer) {
    ServerProcess server;
    ASSERT_TRUE(server.started()) << server.err();
    TlsClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(register_and_login(client, "alice", "old-secret"));
    const std::string db = (server.dir() / "server.db").string();
    TempDir tool;

    RunResult credit = run_admin(tool.path(), db, {"credit", "alice", "500", "deposit 123"});
    EXPECT_EQ(credit.status, 0) << credit.err;
    EXPECT_TRUE(credit.out.starts_with("credit alice 500 by ops: deposit 123 (session ")) << credit.out;
    EXPECT_TRUE(credit.out.ends_with("), balance 1500\n")) << credit.out;
    // This connection logged in before the credit, so the reply must come from the ledger and not
    // from a balance remembered at login: 1000 + 500 = 1500.
    auto info = client.request("INFO");
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->starts_with("INFO alice ") && info->ends_with(" 1500")) << *info;

    // One more than the balance of 1500, the smallest debit that has to be refused.
    RunResult refused = run_admin(tool.path(), db, {"debit", "alice", "1501", "withdrawal"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "debit alice 1501 refused: insufficient balance\n");
    EXPECT_EQ(refused.out, "");

    // The new password arrives on standard input, and its line end is not part of it: the login
    // below works without one. The output names the account but not the password.
    RunResult reset = run_admin(tool.path(), db, {"password", "alice"}, "n3w-secret\n");
    EXPECT_EQ(reset.status, 0) << reset.err;
    EXPECT_EQ(reset.out, "password alice by ops\n");
    TlsClient again;
    ASSERT_TRUE(again.connect(server.port()));
    EXPECT_EQ(again.request("AUTH alice old-secret"), "ERROR Invalid credentials");
    EXPECT_EQ(again.request("AUTH alice n3w-secret"), "OK alice");
    // A missing reply becomes an empty string, which fails the comparison. The prefix "INFO alice
    // " is 11 characters long.
    EXPECT_EQ(again.request("INFO").value_or("").substr(0, 11), "INFO alice ");

    RunResult audit = run_admin(tool.path(), db, {"audit"});
    EXPECT_EQ(audit.status, 0) << audit.out << audit.err;
}
