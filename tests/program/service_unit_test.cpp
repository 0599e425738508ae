// The systemd unit in deploy/ agrees with the program: it stops the server
// with the signal that drains it, waits longer than the drain before it
// kills, runs it as a user of its own in a sandbox, and restarts it on failure.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

// The unit's settings, key to value; the last one wins, as in systemd.
std::multimap<std::string, std::string> settings(const std::string& path) {
    std::ifstream file(path);
    EXPECT_TRUE(file) << path;
    std::multimap<std::string, std::string> values;
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#' || line[0] == '[') continue;
        const auto equals = line.find('=');
        EXPECT_NE(equals, std::string::npos) << line;
        if (equals != std::string::npos) values.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
    return values;
}

std::string last(const std::multimap<std::string, std::string>& values, const std::string& key) {
    const auto [first, end] = values.equal_range(key);
    return first == end ? std::string("(unset)") : std::prev(end)->second;
}

}  // namespace

TEST(ServiceUnit, StopsWithADrainAndRunsSandboxedAsItsOwnUser) {
    const auto unit = settings(std::string(QUORSA_SOURCE_DIR) + "/deploy/quorsa.service");
    int drain = 30;
    const auto [env_first, env_end] = unit.equal_range("Environment");
    for (auto it = env_first; it != env_end; ++it) {
        if (it->second.starts_with("SERVER_DRAIN_SECONDS=")) drain = std::stoi(it->second.substr(21));
    }
    const std::string timeout = last(unit, "TimeoutStopSec");
    ASSERT_NE(timeout, "(unset)");
    EXPECT_GT(std::stoi(timeout), drain + 10) << "the stop time-out must leave room for the drain";

    const std::map<std::string, std::string> expected = {
        {"KillSignal", "SIGTERM"},
        {"Restart", "on-failure"},
        {"User", "quorsa"},
        {"WorkingDirectory", "/var/lib/quorsa"},
        {"NoNewPrivileges", "yes"},
        {"ProtectSystem", "strict"},
        {"PrivateTmp", "yes"},
        {"ProtectHome", "yes"},
        {"ReadWritePaths", "/var/lib/quorsa"},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(last(unit, key), value) << key;
}
