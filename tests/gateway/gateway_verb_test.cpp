// Tests of "reviri gateway": options refused before it starts (in-process),
// and the real process drained by SIGTERM and killed with SIGKILL in the
// middle of its work, then restarted on the same database: nothing lost.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "gateway/digest.h"
#include "gateway/store/postgres_store.h"
#include "gateway/store/sqlite_store.h"
#include "sim/simulator.h"
#include "free_port.h"
#include "test_postgres.h"
#include "tools/cli.h"

namespace reviri::gateway {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

constexpr const char* kToken = "verb-test-token";


class GatewayVerbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("reviri-gwverb-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    std::ofstream(dir_ / "token") << kToken << "\n";
    fs::permissions(dir_ / "token", fs::perms::owner_read | fs::perms::owner_write);
  }
  void TearDown() override {
    for (pid_t pid : others_) {
      if (::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  int runInProcess(std::vector<std::string> args, std::string& err) {
    args.insert(args.begin(), {"reviri", "gateway"});
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out, errs;
    const int rc = cli::runCli(static_cast<int>(argv.size()), argv.data(), out, errs);
    err = errs.str();
    out_ = out.str();
    return rc;
  }
  std::string out_;  // what the last runInProcess printed
  // Starts the tool as a process of its own with `args` after "gateway",
  // XDG_STATE_HOME at `state` (the test's directory by default), its
  // standard error appended to gateway.log; does not wait for it.
  pid_t launch(const std::vector<std::string>& gatewayArgs, fs::path state = {}) {
    if (state.empty()) state = dir_;
    const std::string log = (dir_ / "gateway.log").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("XDG_STATE_HOME", state.c_str(), 1);
      std::freopen(log.c_str(), "a", stderr);
      std::vector<std::string> args{REVIRI_TOOL, "gateway"};
      args.insert(args.end(), gatewayArgs.begin(), gatewayArgs.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(REVIRI_TOOL, argv.data());
      std::_Exit(127);
    }
    child_ = pid;
    others_.push_back(pid);
    return pid;
  }
  // Points client_ at `port` and waits until the gateway there answers.
  void waitHealthy(int port) {
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    client_->set_bearer_token_auth(kToken);
    for (int i = 0; i < 200; ++i) {
      if (auto r = client_->Get("/healthz"); r && r->status == 200) return;
      std::this_thread::sleep_for(milliseconds(50));
    }
    ADD_FAILURE() << "the gateway did not answer: " << logText();
  }
  // Starts the tool on `db` (the test's SQLite file by default) with
  // `modems` (two simulated ones by default) and waits until it answers.
  pid_t spawn(int port, std::string db = "",
              std::vector<std::string> modems = {"--sim", "2", "--sim-delay", "20"}) {
    if (db.empty()) db = (dir_ / "gateway.db").string();
    std::vector<std::string> args{"--db", db, "--listen", "127.0.0.1:" + std::to_string(port), "--token-file",
                                  (dir_ / "token").string(), "--lease-seconds", "1", "--command-timeout", "3", "--send-timeout", "3"};
    args.insert(args.end(), modems.begin(), modems.end());
    const pid_t pid = launch(args);
    waitHealthy(port);
    return pid;
  }
  std::vector<std::int64_t> postMessages(int count) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < count; ++i) {
      auto r = client_->Post("/v1/messages", json{{"to", "+4917012" + std::to_string(i)}, {"text", "m" + std::to_string(i)}}.dump(),
                             "application/json");
      if (!r || r->status != 202) {
        ADD_FAILURE() << "not accepted";
        break;
      }
      ids.push_back(json::parse(r->body)["id"]);
    }
    return ids;
  }
  // How many of `ids` are sent (or delivered) once all are or 30 s have passed.
  std::size_t waitUntilSent(const std::vector<std::int64_t>& ids) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::size_t done = 0;
    while (std::chrono::steady_clock::now() < end && done < ids.size()) {
      done = 0;
      for (auto id : ids) {
        const auto status = get("/v1/messages/" + std::to_string(id)).value("status", "");
        done += status == "sent" || status == "delivered";
      }
      if (done < ids.size()) std::this_thread::sleep_for(milliseconds(100));
    }
    return done;
  }
  std::string logText() {
    std::ifstream log(dir_ / "gateway.log");
    return std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  }
  bool waitUntilModemUp() {
    for (int i = 0; i < 300; ++i) {
      const auto modems = get("/v1/modems").value("modems", json::array());
      if (!modems.empty() && modems[0].value("state", "") == "up") return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }
  int waitChild(milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(child_, &status, WNOHANG) == child_) {
        child_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return -1;
  }
  json get(const std::string& path) {
    auto r = client_->Get(path);
    return r ? json::parse(r->body, nullptr, false) : json();
  }

  fs::path dir_;
  pid_t child_ = -1;                // the process waitChild() waits for
  std::vector<pid_t> others_;       // every process started, for the clean-up
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(GatewayVerbTest, BadOptionsAreRefusedBeforeStarting) {
  const std::string token = "--token-file=" + (dir_ / "token").string();
  const std::string db = "--db=" + (dir_ / "x.db").string();
  std::string err;
  EXPECT_EQ(runInProcess({"--listen", "0.0.0.0:0", db}, err), cli::kUsage);
  EXPECT_NE(err.find("--token-file"), std::string::npos) << err;
  EXPECT_EQ(runInProcess({"--listen", "nohostport", token, db}, err), cli::kUsage);
  EXPECT_NE(err.find("HOST:PORT"), std::string::npos) << err;
  EXPECT_EQ(runInProcess({"--listen", "127.0.0.1:99999", token, db}, err), cli::kUsage);
  // (--sim 0 stops a gateway that took the URL before it could start serving.)
  EXPECT_EQ(runInProcess({"--webhook", "http://127.0.0.1:99999999999/hook", "--sim", "0", token, db}, err),
            cli::kUsage);
  EXPECT_NE(err.find("the port must be a number from 1 to 65535"), std::string::npos) << err;
  EXPECT_EQ(runInProcess({"--modem", "/dev/ttyUSB0@fast", token, db}, err), cli::kUsage);
  EXPECT_NE(err.find("\"fast\""), std::string::npos) << err;
  EXPECT_EQ(runInProcess({"--token-file", (dir_ / "missing").string(), db}, err), cli::kUsage);
  EXPECT_NE(err.find("cannot be read"), std::string::npos) << err;
  EXPECT_EQ(runInProcess({"--db", "postgresql:///sms?host=/nonexistent&port=1", token}, err), cli::kRefused);
  EXPECT_NE(err.find("cannot connect to postgresql:///sms"), std::string::npos) << err;
}

// "gateway key": the key is printed once and only its digest is stored;
// the digest finds the key with its scopes, as the HTTP API looks it up;
// bad scopes and taken names are refused; a revoked key is gone.
TEST_F(GatewayVerbTest, AKeyIsShownOnceStoredAsADigestAndRevoked) {
  const fs::path dbFile = dir_ / "keys.db";
  const std::string db = "--db=" + dbFile.string();
  std::string err;
  ASSERT_EQ(runInProcess({"key", "add", "shop", "--scope", "send,read", db}, err), cli::kSuccess) << err;
  std::string key = out_.substr(0, out_.find('\n'));
  ASSERT_EQ(key.size(), 68u) << out_;
  EXPECT_NE(err.find("shown only now"), std::string::npos) << err;
  ASSERT_EQ(runInProcess({"key", "add", "shop", "--scope", "read", db}, err), cli::kRefused);
  EXPECT_NE(err.find("\"shop\" exists"), std::string::npos) << err;
  ASSERT_EQ(runInProcess({"key", "add", "ops", "--scope", "read,write", db}, err), cli::kUsage);
  EXPECT_NE(err.find("\"write\""), std::string::npos) << err;
  ASSERT_EQ(runInProcess({"key", "list", db}, err), cli::kSuccess) << err;
  EXPECT_EQ(out_.rfind("shop send,read ", 0), 0u) << out_;
  EXPECT_EQ(out_.find(key), std::string::npos) << "list never shows the key";
  {
    auto store = openSqliteStore({dbFile.string()});
    const auto found = store->apiKeyByDigest(sha256Hex(key));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "shop");
    EXPECT_EQ(found->scopes, (std::vector<std::string>{"send", "read"}));
  }
  std::string bytes;
  for (const auto& file : fs::directory_iterator(dir_)) {
    std::ifstream in(file.path(), std::ios::binary);
    bytes += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(bytes.find(key.substr(4)), std::string::npos) << "the key itself is stored";
  ASSERT_EQ(runInProcess({"key", "revoke", "shop", db}, err), cli::kSuccess) << err;
  ASSERT_EQ(runInProcess({"key", "revoke", "shop", db}, err), cli::kRefused);
  ASSERT_EQ(runInProcess({"key", "list", db}, err), cli::kSuccess) << err;
  EXPECT_EQ(out_.find("shop"), std::string::npos) << out_;
}

TEST_F(GatewayVerbTest, BadConfigurationFilesAreRefusedNamingFileLineAndKey) {
  struct Case {
    std::string text, error;  // error: a part of the message after "FILE:"
  };
  const std::string modem = "[[modem]]\nname = \"sim-a\"\ndevice = \"/dev/null\"\n";
  const Case cases[] = {
      {"listen = \"127.0.0.1:0\"\ncolour = \"red\"\n", "2: colour: unknown key"},
      {"retain_days = \"ninety\"\n", "1: retain_days: must be a whole number"},
      {"retain_days = 0\n", "1: retain_days: must be from 1"},
      {"time_zone = \"Europe/Atlantis\"\n", "1: time_zone: \"Europe/Atlantis\" is not a time zone"},
      {"listen = \n", "1: "},  // not TOML
      {modem + "colour = 1\n", "4: modem.colour: unknown key"},
      {"[[modem]]\ndevice = \"/dev/null\"\n", "1: modem.name: is missing"},
      {modem + "settings = \"fast\"\n", "4: modem.settings: line settings \"fast\""},
      {modem + "tags = [\"a b\"]\n", "4: modem.tags: each tag"},
      {modem + "reject_calls = \"yes\"\n", "4: modem.reject_calls: must be true or false"},
      {modem + "[[modem]]\nname = \"sim-a\"\ndevice = \"/dev/zero\"\n", "5: modem.name: \"sim-a\" is given twice"},
      {modem + "[modem.limits]\nper_day = -1\n", "5: modem.limits.per_day: must be from 0"},
      {modem + "[modem.limits]\nper_hour = \"many\"\n", "5: modem.limits.per_hour: must be a whole number"},
      {modem + "[modem.limits]\nmin_gap = 2\n", "5: modem.limits.min_gap: must be a duration"},
      {modem + "[modem.limits]\njitter = \"2 weeks\"\n", "5: modem.limits.jitter: must be a duration"},
      {modem + "[modem.limits]\nhours = \"08:00-25:00\"\n", "5: modem.limits.hours: must be \"HH:MM-HH:MM\""},
      {modem + "[modem.limits]\nper_week = 5\n", "5: modem.limits.per_week: unknown limit"},
      {modem + "[[route]]\nprefix = \"49x\"\ntag = \"de\"\n", "5: route.prefix: must be digits"},
      {modem + "max_resets_per_hour = 61\n", "4: modem.max_resets_per_hour: must be from 0 to 60"},
      {modem + "reset = \"cycle\\nusb\"\n", "4: modem.reset: the command holds a line break"},
      {modem + "[[route]]\nprefix = \"+49\"\ntag = \"de\"\n", "6: route.tag: no modem has the tag \"de\""},
      {"[mqtt]\nurl = \"mqtt://127.0.0.1\"\nqos = 2\n", "3: mqtt.qos: unknown key"},
      {"[mqtt]\nca_file = \"/etc/ssl/ca.pem\"\n", "1: mqtt.url: is missing"},
  };
  const std::string token = "--token-file=" + (dir_ / "token").string();
  const std::string db = "--db=" + (dir_ / "x.db").string();
  const fs::path file = dir_ / "gateway.toml";
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::trunc) << c.text;
    std::string err;
    EXPECT_EQ(runInProcess({"--config", file.string(), token, db}, err), cli::kUsage) << c.text;
    EXPECT_NE(err.find(file.string() + ":" + c.error), std::string::npos) << c.text << "\n" << err;
  }
}

TEST_F(GatewayVerbTest, AConfigurationFileNamesTheModemsAndFlagsOverrideIt) {
  sim::Simulator sim;
  sim.start();
  const int port = testing::freeLoopbackPort();
  const fs::path file = dir_ / "gateway.toml";
  std::ofstream(file) << "listen = \"127.0.0.1:1\"\n"  // overridden by --listen
                      << "db = \"" << (dir_ / "gateway.db").string() << "\"\n"
                      << "time_zone = \"Europe/Berlin\"\nretain_days = 90\n"
                      << "[[modem]]\nname = \"sim-a\"\ndevice = \"" << sim.devicePath()
                      << "\"\nsettings = \"115200,n,8,1\"\ntags = [\"de\", \"otp\"]\n"
                      << "[modem.limits]\nmin_gap = \"2s\"\nper_day = 500\nhours = \"22:00-06:00\"\n"
                      << "[[route]]\nprefix = \"+49\"\ntag = \"de\"\n";
  launch({"--config", file.string(), "--listen", "127.0.0.1:" + std::to_string(port), "--token-file",
          (dir_ / "token").string()});
  waitHealthy(port);
  ASSERT_TRUE(waitUntilModemUp()) << logText();
  const json modem = get("/v1/modems")["modems"][0];
  EXPECT_EQ(modem["name"], "sim-a");
  EXPECT_EQ(modem["tags"], json::array({"de", "otp"}));
  EXPECT_EQ(modem["limits"]["min_gap"]["limit"], "2s");
  EXPECT_EQ(modem["limits"]["per_day"]["limit"], 500);
  EXPECT_EQ(modem["limits"]["hours"]["limit"], "22:00-06:00");
}

TEST_F(GatewayVerbTest, TheTokenIsShownOnceAndTheStateFilesAreTheUsersAlone) {
  const fs::path state = dir_ / "state", home = state / "reviri";
  const int port = testing::freeLoopbackPort();
  const std::vector<std::string> args{"--listen", "127.0.0.1:" + std::to_string(port), "--sim", "1",
                                      "--webhook", "http://127.0.0.1:9/hook"};
  launch(args, state);
  waitHealthy(port);
  std::string token;
  std::getline(std::ifstream(home / "token"), token);
  ASSERT_EQ(token.size(), 32u);
  const std::string first = logText();
  EXPECT_NE(first.find("Bearer " + token), std::string::npos) << "the new token is shown: " << first;
  EXPECT_NE(first.find("secret in " + (home / "webhook-secret").string()), std::string::npos) << first;
  const std::map<std::string, unsigned> modes{{"", 0700}, {"token", 0600}, {"webhook-secret", 0600},
                                              {"gateway.db", 0600}, {"gateway.db-wal", 0600}, {"gateway.db-shm", 0600}};
  for (const auto& [name, mode] : modes) {
    struct stat st {};
    ASSERT_EQ(::stat((home / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, mode) << name;
  }
  ::kill(child_, SIGTERM);
  ASSERT_EQ(waitChild(std::chrono::seconds(30)), 0);

  launch(args, state);
  waitHealthy(port);
  const std::string second = logText().substr(first.size());
  EXPECT_EQ(second.find(token), std::string::npos) << "shown again: " << second;
  EXPECT_NE(second.find("$(cat " + (home / "token").string() + ")"), std::string::npos) << second;
  ::kill(child_, SIGTERM);
  ASSERT_EQ(waitChild(std::chrono::seconds(30)), 0);

  // A token file someone else could have placed or can read is refused.
  fs::remove(home / "token");
  std::ofstream(dir_ / "planted") << "planted-token\n";
  fs::permissions(dir_ / "planted", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(dir_ / "planted", home / "token");
  const auto refusals = [&](const char* why) {
    const std::size_t before = logText().size();
    launch(args, state);
    EXPECT_EQ(waitChild(std::chrono::seconds(10)), cli::kUsage) << why;
    EXPECT_NE(logText().find(why, before), std::string::npos) << logText().substr(before);
  };
  refusals("is a symbolic link");
  fs::remove(home / "token");
  std::ofstream(home / "token") << "readable-token\n";
  fs::permissions(home / "token", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  refusals("may be read or written by group or others (mode 0640)");
}

TEST_F(GatewayVerbTest, PasswordsInDatabaseUrlsNeverAppearInMessages) {
  const std::pair<std::string, std::string> forms[] = {
      {"postgresql://sms:s3cret@db.example:5432/sms", "postgresql://sms:***@db.example:5432/sms"},
      {"postgres://sms:p@ss:w0rd@db/sms", "postgres://sms:***@db/sms"},
      {"postgresql://sms@db/sms?password=s3cret&sslmode=require", "postgresql://sms@db/sms?password=***&sslmode=require"},
      {"postgresql:///sms?host=/run/pg&password=s3cret", "postgresql:///sms?host=/run/pg&password=***"},
      {"postgresql://db/sms?sslpassword=s3cret", "postgresql://db/sms?sslpassword=***"},
      {"host=db password=s3cret dbname=sms", "host=db password=*** dbname=sms"},
      {"host=db password = 's3 c\\'ret' dbname=sms", "host=db password = *** dbname=sms"},
      {"host=db sslpassword=s3cret", "host=db sslpassword=***"},
      {"postgresql://sms@db/sms?host=x", "postgresql://sms@db/sms?host=x"},
  };
  for (const auto& [conninfo, masked] : forms) EXPECT_EQ(maskPassword(conninfo), masked) << conninfo;

  const std::string token = "--token-file=" + (dir_ / "token").string();
  std::string err;
  EXPECT_EQ(runInProcess({"--db", "postgresql://sms:s3cret@/sms?host=/nonexistent&port=1&password=s3cret", token}, err),
            cli::kRefused);
  EXPECT_NE(err.find("cannot connect to postgresql://sms:***@/sms?host=/nonexistent&port=1&password=***"),
            std::string::npos)
      << err;

  // A server that takes the connection and never answers: the connect times out.
  {
    testing::SilentListener silent;
    const std::string db = "postgresql://sms:s3cret@127.0.0.1:" + std::to_string(silent.port()) + "/sms";
    launch({"--db", db, "--listen", "127.0.0.1:0", token});
    EXPECT_EQ(waitChild(std::chrono::seconds(30)), cli::kRefused) << "no connect time-out";
  }
  const std::string log = logText();
  EXPECT_NE(log.find("timeout"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

TEST_F(GatewayVerbTest, AModemNameIsRefusedToASecondGatewayUntilTheFirstStops) {
  const pid_t a = spawn(testing::freeLoopbackPort(), "", {"--modem", (dir_ / "ttyA").string() + ",name=shared"});
  const int portB = testing::freeLoopbackPort();
  const std::vector<std::string> b{"--db", (dir_ / "gateway.db").string(), "--listen",
                                   "127.0.0.1:" + std::to_string(portB), "--token-file", (dir_ / "token").string(),
                                   "--modem", (dir_ / "ttyB").string() + ",name=shared"};
  launch(b);
  EXPECT_EQ(waitChild(std::chrono::seconds(10)), cli::kRefused);
  const std::string log = logText();
  EXPECT_NE(log.find("modem name \"shared\" is in use by the gateway "), std::string::npos) << log;
  EXPECT_NE(log.find(":" + std::to_string(a) + " (last heartbeat"), std::string::npos) << log;

  child_ = a;
  ::kill(a, SIGTERM);
  ASSERT_EQ(waitChild(std::chrono::seconds(30)), 0);
  launch(b);
  waitHealthy(portB);  // A released the name when it stopped
  ::kill(child_, SIGTERM);
  EXPECT_EQ(waitChild(std::chrono::seconds(30)), 0);
}

TEST_F(GatewayVerbTest, KilledInTheMiddleAndRestartedNothingIsLost) {
  const int port = testing::freeLoopbackPort();
  spawn(port);
  const auto ids = postMessages(40);
  // Answers come 20 ms late, so some messages are on their way and most are queued.
  ::kill(child_, SIGKILL);
  ASSERT_EQ(waitChild(std::chrono::seconds(10)), 128 + SIGKILL);
  {
    auto store = openSqliteStore({(dir_ / "gateway.db").string()});
    const auto left = store->counts();
    EXPECT_GT(left.queued + left.sending, 0) << "the kill came before the work was done";
    EXPECT_EQ(left.queued + left.sending + left.sent + left.delivered, static_cast<std::int64_t>(ids.size()));
  }

  spawn(port);
  const std::size_t done = waitUntilSent(ids);
  EXPECT_EQ(done, ids.size()) << "every accepted message is sent after the restart";

  ::kill(child_, SIGTERM);
  EXPECT_EQ(waitChild(std::chrono::seconds(30)), 0) << "SIGTERM drains and ends cleanly";
  const std::string text = logText();
  EXPECT_NE(text.find("event=draining"), std::string::npos);
  EXPECT_NE(text.find("event=stopped"), std::string::npos);
}

// A kill after the PDU went to the modem and before its answer: after the
// restart that message goes out again, marked "possibly duplicated"; the
// others reach the modem exactly once.
TEST_F(GatewayVerbTest, KilledWithAPduInFlightResendsOnlyThatOneMarked) {
  sim::Simulator modem;
  modem.start();
  const std::vector<std::string> modemArgs{"--modem", modem.devicePath()};
  const int port = testing::freeLoopbackPort();
  spawn(port, "", modemArgs);
  ASSERT_TRUE(waitUntilModemUp()) << logText();
  modem.setAnswerDelay(milliseconds(1500));  // from now on the kill lands before the answer
  const auto ids = postMessages(4);
  ASSERT_EQ(ids.size(), 4u);
  // Every answer, the prompt included, now takes 1.5 s, and a poll of the
  // modem may come first: the first PDU can take a few seconds to arrive.
  for (int i = 0; i < 1000 && modem.sentMessages().empty(); ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(modem.sentMessages().size(), 1u) << "one PDU reached the modem before the kill";
  const std::string inFlight = modem.sentMessages().front().number;
  ::kill(child_, SIGKILL);
  ASSERT_EQ(waitChild(std::chrono::seconds(10)), 128 + SIGKILL);
  {
    auto store = openSqliteStore({(dir_ / "gateway.db").string()});
    EXPECT_EQ(store->counts().sent, 0) << "the kill came before the modem's answer";
  }

  std::this_thread::sleep_for(milliseconds(1200));  // the lease of the dead gateway runs out
  modem.setAnswerDelay(milliseconds(0));
  spawn(port, "", modemArgs);
  ASSERT_EQ(waitUntilSent(ids), ids.size());

  std::map<std::string, int> timesSent;
  for (const auto& m : modem.sentMessages()) ++timesSent[m.number];
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto record = get("/v1/messages/" + std::to_string(ids[i]));
    const std::string to = record.value("to", "");
    bool marked = false;
    for (const auto& h : record["history"]) marked |= h.value("event", "") == "possibly duplicated";
    EXPECT_EQ(marked, to == inFlight) << to;
    EXPECT_EQ(timesSent[to], to == inFlight ? 2 : 1) << to;
  }
  ::kill(child_, SIGTERM);
  EXPECT_EQ(waitChild(std::chrono::seconds(30)), 0);
}

TEST_F(GatewayVerbTest, ASecondGatewayOnPostgresTakesOverAKilledOnesMessages) {
  if (testing::postgresUrl("postgres").empty()) GTEST_SKIP() << testing::kNoPostgres;
  testing::TestDatabase db;
  const int portB = testing::freeLoopbackPort();
  spawn(portB, db.url());
  const pid_t b = child_;
  const int portA = testing::freeLoopbackPort();
  const pid_t a = spawn(portA, db.url());
  const auto ids = postMessages(40);  // through A; B shares the work
  ::kill(a, SIGKILL);
  ::waitpid(a, nullptr, 0);
  child_ = b;
  client_ = std::make_unique<httplib::Client>("127.0.0.1", portB);
  client_->set_bearer_token_auth(kToken);
  EXPECT_EQ(waitUntilSent(ids), ids.size()) << "B sends what A had claimed or left queued";
  ::kill(b, SIGTERM);
  EXPECT_EQ(waitChild(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace reviri::gateway
