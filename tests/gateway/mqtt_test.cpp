// The gateway on MQTT end to end: a real Mosquitto broker on a free
// loopback port (configuration, password file and persistence in a
// temporary directory, started and stopped by the test), simulated modems,
// the SQLite store, and test clients on libmosquitto speaking MQTT 5 and
// 3.1.1.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "free_port.h"
#include "gateway/gateway.h"
#include "gateway/store/sqlite_store.h"
#include "gateway/typed_modem_port.h"
#include "sim/simulator.h"

namespace reviri::gateway {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;

template <typename Pred>
bool eventually(Pred done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return done();
}

constexpr const char* kUser = "gateway";
constexpr const char* kPassword = "p@ss:w/rd";  // %-escaped in the URL

// A Mosquitto broker of the test's own: password file, persistence (so its
// sessions outlive a restart) and log in `dir`, listening on 127.0.0.1.
class Broker {
 public:
  explicit Broker(const fs::path& dir) : dir_(dir), port_(testing::freeLoopbackPort()) {
    const std::string passwd = (dir_ / "passwd").string();
    const std::string make = std::string("mosquitto_passwd -b -c '") + passwd + "' " + kUser + " '" + kPassword + "'";
    EXPECT_EQ(std::system(make.c_str()), 0) << make;
    std::ofstream conf(dir_ / "mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\n"
         << "allow_anonymous false\npassword_file " << passwd << "\n"
         << "persistence true\npersistence_location " << dir_.string() << "/\nautosave_interval 1\n"
         << "log_dest file " << (dir_ / "broker.log").string() << "\n"
         << "user " << ::getpwuid(::geteuid())->pw_name << "\n";
  }
  ~Broker() { stop(); }
  int port() const { return port_; }

  void start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string conf = (dir_ / "mosquitto.conf").string();
      // Its start-up complaints (running as root) go with its log.
      const int err = ::open((dir_ / "broker.stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(err, 2);
      ::execl("/usr/sbin/mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(eventually([&] { return accepts(); }, std::chrono::seconds(10))) << "the broker did not start";
  }
  // Takes connections and data into the kernel's buffers and never reads
  // them: a broker that hangs before acknowledging anything.
  void freeze() { ::kill(pid_, SIGSTOP); }
  // Gone without a word: what it had not read is lost; its sessions are as
  // last saved (every second).
  void crash() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Its sessions saved after `since`.
  bool savedSince(fs::file_time_type since) const {
    std::error_code error;
    const auto saved = fs::last_write_time(dir_ / "mosquitto.db", error);
    return !error && saved > since;
  }
  // SIGTERM (it saves its sessions), SIGKILL if it takes over 10 s.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  bool accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }

  fs::path dir_;
  int port_;
  pid_t pid_ = -1;
};

struct Received {
  std::string topic;
  json payload;  // null when not JSON; the text then in `text`
  std::string text;
  bool retain = false;
  std::string correlation;
};

// A test client on its own libmosquitto thread that reconnects by itself and
// subscribes (QoS 1) on every connection; keeps everything it receives.
class Client {
 public:
  Client(const std::string& id, int port, int protocol, bool clean, std::vector<std::string> topics)
      : topics_(std::move(topics)) {
    static const int init = mosquitto_lib_init();
    (void)init;
    client_ = mosquitto_new(id.c_str(), clean, this);
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, protocol);
    mosquitto_username_pw_set(client_, kUser, kPassword);
    mosquitto_reconnect_delay_set(client_, 1, 1, false);
    // Ready once every subscription is acknowledged.
    mosquitto_connect_v5_callback_set(client_, [](mosquitto* m, void* self, int rc, int, const mosquitto_property*) {
      auto& client = *static_cast<Client*>(self);
      if (rc != 0) return;
      client.subscribed_ = 0;
      for (const auto& topic : client.topics_) mosquitto_subscribe(m, nullptr, topic.c_str(), 1);
      if (client.topics_.empty()) client.ready_ = true;
    });
    mosquitto_subscribe_v5_callback_set(client_, [](mosquitto*, void* self, int, int, const int*, const mosquitto_property*) {
      auto& client = *static_cast<Client*>(self);
      if (++client.subscribed_ == client.topics_.size()) client.ready_ = true;
    });
    mosquitto_disconnect_v5_callback_set(client_, [](mosquitto*, void* self, int, const mosquitto_property*) {
      static_cast<Client*>(self)->ready_ = false;
    });
    mosquitto_message_v5_callback_set(
        client_, [](mosquitto*, void* self, const mosquitto_message* m, const mosquitto_property* properties) {
          static_cast<Client*>(self)->keep(*m, properties);
        });
    mosquitto_connect_async(client_, "127.0.0.1", port, 30);
    mosquitto_loop_start(client_);
    EXPECT_TRUE(eventually([&] { return ready_.load(); })) << id << " did not connect and subscribe";
  }
  ~Client() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }

  void publish(const std::string& topic, const json& payload, const std::string& correlation = "",
               const std::string& responseTopic = "") {
    mosquitto_property* properties = nullptr;
    if (!correlation.empty()) {
      mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                    static_cast<std::uint16_t>(correlation.size()));
    }
    if (!responseTopic.empty()) mosquitto_property_add_string(&properties, MQTT_PROP_RESPONSE_TOPIC, responseTopic.c_str());
    const std::string text = payload.dump();
    mosquitto_publish_v5(client_, nullptr, topic.c_str(), static_cast<int>(text.size()), text.data(), 1, false,
                         properties);
    mosquitto_property_free_all(&properties);
  }

  std::vector<Received> on(const std::string& topic) {
    std::lock_guard lock(mu_);
    std::vector<Received> out;
    for (const auto& r : received_) {
      if (r.topic == topic) out.push_back(r);
    }
    return out;
  }
  // The first message on `topic` that `match` accepts, waiting for it.
  template <typename Match>
  std::optional<Received> waitFor(const std::string& topic, Match match) {
    std::optional<Received> found;
    eventually([&] {
      for (const auto& r : on(topic)) {
        if (match(r)) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  void keep(const mosquitto_message& m, const mosquitto_property* properties) {
    Received r;
    r.topic = m.topic;
    r.text.assign(static_cast<const char*>(m.payload), static_cast<std::size_t>(m.payloadlen));
    r.payload = json::parse(r.text, nullptr, false);
    if (r.payload.is_discarded()) r.payload = nullptr;
    r.retain = m.retain;
    void* data = nullptr;
    std::uint16_t size = 0;
    if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &data, &size, false)) {
      r.correlation.assign(static_cast<const char*>(data), size);
      std::free(data);
    }
    std::lock_guard lock(mu_);
    received_.push_back(std::move(r));
  }

  std::vector<std::string> topics_;
  mosquitto* client_ = nullptr;
  std::atomic<bool> ready_{false};
  std::atomic<std::size_t> subscribed_{0};
  std::mutex mu_;
  std::vector<Received> received_;
};

class MqttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("reviri-mqtt-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    store_ = openSqliteStore({(dir_ / "gateway.db").string()});
    for (auto& sim : sims_) sim.start();
    broker_ = std::make_unique<Broker>(dir_);
    broker_->start();
  }
  void TearDown() override {
    gateway_.reset();
    broker_.reset();
    store_.reset();
    fs::remove_all(dir_);
  }
  void startGateway() {
    GatewayOptions options;
    options.port = 0;
    options.instance = "host";
    options.worker.firstBackoff = milliseconds(50);
    options.worker.maxBackoff = milliseconds(200);
    options.mqtt.url = "mqtt://" + std::string(kUser) + ":p%40ss%3Aw%2Frd@127.0.0.1:" + std::to_string(broker_->port());
    options.mqtt.clientId = "reviri-test";
    options.mqtt.firstBackoff = milliseconds(100);
    options.mqtt.maxBackoff = milliseconds(300);
    std::vector<NamedModem> modems;
    for (std::size_t i = 0; i < std::size(sims_); ++i) {
      modems.push_back({"sim" + std::to_string(i + 1), pseudoTerminalPortFactory(sims_[i].devicePath())});
    }
    gateway_ = std::make_unique<Gateway>(*store_, std::move(modems), options, log_);
    http_ = std::make_unique<httplib::Client>("127.0.0.1", gateway_->start());
    ASSERT_TRUE(eventually([&] {
      for (const auto& m : gateway_->board().snapshot()) {
        if (m.state != "up") return false;
      }
      return true;
    }));
  }
  std::vector<std::int64_t> sentIds() {
    std::vector<std::int64_t> ids;
    for (const auto& m : store_->messages(Status::kSent, 1000)) ids.push_back(m.id);
    return ids;
  }

  fs::path dir_;
  std::unique_ptr<Store> store_;
  sim::Simulator sims_[2];
  std::unique_ptr<Broker> broker_;
  EventLog log_;
  std::unique_ptr<Gateway> gateway_;
  std::unique_ptr<httplib::Client> http_;
};

TEST_F(MqttTest, SendsAnswersAndPublishesEventsStatesAndDiscovery) {
  Client watcher("watcher", broker_->port(), MQTT_PROTOCOL_V311, true, {"reviri/#"});
  Client requester("requester", broker_->port(), MQTT_PROTOCOL_V5, true, {"test/replies"});
  startGateway();
  ASSERT_TRUE(watcher.waitFor("reviri/availability", [](const Received& r) { return r.text == "online"; }));

  // MQTT 5: the answer goes to the response topic with the correlation data;
  // the same request delivered again queues nothing new.
  const json message{{"to", "+4917011"}, {"text", "via MQTT 5"}};
  requester.publish("reviri/send", message, "corr-1", "test/replies");
  auto answer = requester.waitFor("test/replies", [](const Received& r) { return r.correlation == "corr-1"; });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->payload["status"], "queued") << answer->text;
  const auto id = answer->payload["id"].get<std::int64_t>();
  requester.publish("reviri/send", message, "corr-1", "test/replies");
  ASSERT_TRUE(eventually([&] { return requester.on("test/replies").size() == 2; }));
  EXPECT_EQ(requester.on("test/replies")[1].payload["id"], id) << "a redelivered request is the same message";

  // MQTT 3.1.1: request_id in the body, answered on PREFIX/send/result.
  Client old("old", broker_->port(), MQTT_PROTOCOL_V311, true, {});
  old.publish("reviri/send", {{"to", "+4917022"}, {"text", "via 3.1.1"}, {"request_id", "r-7"}});
  auto result = watcher.waitFor("reviri/send/result", [](const Received& r) { return r.payload.value("request_id", json()) == "r-7"; });
  ASSERT_TRUE(result);
  const auto id311 = result->payload["id"].get<std::int64_t>();
  // A refusal is the HTTP API's error object, with the request_id.
  const json bad{{"to", ""}, {"text", "x"}};
  json badRequest = bad;
  badRequest["request_id"] = 9;
  old.publish("reviri/send", badRequest);
  auto refused = watcher.waitFor("reviri/send/result", [](const Received& r) { return r.payload.value("request_id", json()) == 9; });
  ASSERT_TRUE(refused);
  auto http = http_->Post("/v1/messages", bad.dump(), "application/json");
  ASSERT_TRUE(http && http->status == 400);
  json expected = json::parse(http->body);
  expected["request_id"] = 9;
  EXPECT_EQ(refused->payload, expected);
  EXPECT_EQ(store_->messages(std::nullopt, 100).size(), 2u) << "one message per request, none for the refused one";

  // Status changes and incoming messages.
  for (const auto sent : {id, id311}) {
    EXPECT_TRUE(watcher.waitFor("reviri/status", [&](const Received& r) {
      return r.payload.value("id", std::int64_t{0}) == sent && r.payload.value("status", "") == "sent";
    })) << sent;
  }
  ASSERT_EQ(sims_[1].injectMessage("+4917099", "hello home"), "");
  auto incoming = watcher.waitFor("reviri/inbox", [](const Received&) { return true; });
  ASSERT_TRUE(incoming);
  auto inbox = http_->Get("/v1/inbox");
  ASSERT_TRUE(inbox && inbox->status == 200);
  EXPECT_EQ(incoming->payload, json::parse(inbox->body)["messages"][0]) << "the object GET /v1/inbox gives";
  // A call, however often it rings, is one PREFIX/call: the object GET /v1/calls gives.
  ASSERT_EQ(sims_[0].control("ring +4917055 every 100 rings 3"), std::vector<std::string>{"OK"});
  auto call = watcher.waitFor("reviri/call", [](const Received&) { return true; });
  ASSERT_TRUE(call);
  auto calls = http_->Get("/v1/calls");
  ASSERT_TRUE(calls && calls->status == 200);
  EXPECT_EQ(call->payload, json::parse(calls->body)["calls"][0]) << "the object GET /v1/calls gives";
  EXPECT_EQ(call->payload["number"], "+4917055");
  // A finished USSD request is one PREFIX/ussd, with the answers GET /v1/ussd/{id} gives.
  auto ussd = http_->Post("/v1/ussd", json{{"modem", "sim1"}, {"code", "*101#"}}.dump(), "application/json");
  ASSERT_TRUE(ussd && ussd->status == 202) << (ussd ? ussd->body : "no answer");
  const auto ussdId = json::parse(ussd->body)["id"].get<std::int64_t>();
  auto ussdEvent = watcher.waitFor("reviri/ussd", [](const Received&) { return true; });
  ASSERT_TRUE(ussdEvent);
  auto ussdRead = http_->Get("/v1/ussd/" + std::to_string(ussdId));
  ASSERT_TRUE(ussdRead && ussdRead->status == 200);
  EXPECT_EQ(ussdEvent->payload["id"], ussdId);
  EXPECT_EQ(ussdEvent->payload["modem"], "sim1");
  EXPECT_EQ(ussdEvent->payload["status"], json::parse(ussdRead->body)["status"]);
  EXPECT_EQ(ussdEvent->payload["answers"], json::parse(ussdRead->body)["answers"]);
  EXPECT_FALSE(ussdEvent->payload["answers"].empty()) << ussdEvent->text;

  // Retained: a client that comes later finds each modem's state, the
  // discovery configurations and the availability.
  Client late("late", broker_->port(), MQTT_PROTOCOL_V311, true, {"homeassistant/#", "reviri/modems/#", "reviri/availability"});
  for (const std::string& modem : {std::string("sim1"), std::string("sim2")}) {
    auto state = late.waitFor("reviri/modems/" + modem, [](const Received& r) { return r.retain; });
    ASSERT_TRUE(state) << modem;
    EXPECT_EQ(state->payload["state"], "up");
    EXPECT_TRUE(state->payload["signal_dbm"].is_number()) << state->text;
    EXPECT_TRUE(state->payload.contains("balance")) << state->text;
    for (const std::string& config : {"sensor/reviri-test/" + modem + "_signal", "sensor/reviri-test/" + modem + "_operator",
                                     "sensor/reviri-test/" + modem + "_state", "sensor/reviri-test/" + modem + "_balance", "event/reviri-test/" + modem + "_message",
                                     "event/reviri-test/" + modem + "_call", "notify/reviri-test/" + modem + "_sms"}) {
      auto found = late.waitFor("homeassistant/" + config + "/config", [](const Received& r) { return r.retain; });
      ASSERT_TRUE(found) << config;
      EXPECT_EQ(found->payload["availability_topic"], "reviri/availability");
      EXPECT_EQ(found->payload["device"]["identifiers"][0], "reviri-test_" + modem);
      const bool reads = found->payload.contains("state_topic");
      EXPECT_EQ(reads ? found->payload["state_topic"] : found->payload["command_topic"],
                config.rfind("event", 0) == 0 ? (config.ends_with("_call") ? "reviri/call" : "reviri/inbox")
                                              : (reads ? "reviri/modems/" + modem : "reviri/send"));
    }
  }
  EXPECT_TRUE(late.waitFor("reviri/availability", [](const Received& r) { return r.retain && r.text == "online"; }));
  gateway_.reset();
  EXPECT_TRUE(late.waitFor("reviri/availability", [](const Received& r) { return r.text == "offline"; }));

  // The session outlives the gateway: a request sent while it is away waits
  // at the broker and is answered when it is back.
  old.publish("reviri/send", {{"to", "+4917033"}, {"text", "while away"}, {"request_id", "away-1"}});
  startGateway();
  auto away = watcher.waitFor("reviri/send/result", [](const Received& r) { return r.payload.value("request_id", json()) == "away-1"; });
  ASSERT_TRUE(away);
  EXPECT_EQ(away->payload["status"], "queued") << away->text;
}

// Every status change and incoming message arrives at least once, however
// often the broker hangs and crashes and the gateway restarts meanwhile.
TEST_F(MqttTest, NothingIsLostWhenTheBrokerHangsAndCrashesOrTheGatewayRestarts) {
  // A persistent session the broker saves: what arrives while this client
  // is away (the broker's crash included) waits for it.
  const auto before = fs::file_time_type::clock::now();
  Client watcher("watcher", broker_->port(), MQTT_PROTOCOL_V311, false, {"reviri/status", "reviri/inbox"});
  ASSERT_TRUE(eventually([&] { return broker_->savedSince(before); }));
  startGateway();
  ASSERT_TRUE(eventually([&] { return gateway_->connectedToMqtt(); }));

  std::set<std::string> missingTexts;
  std::size_t injected = 0;
  const auto injectWhileDown = [&](int count, const std::string& tag) {
    for (int i = 0; i < count; ++i, ++injected) {
      missingTexts.insert(tag + std::to_string(i));
      ASSERT_EQ(sims_[i % 2].injectMessage("+4917055", tag + std::to_string(i)), "");
    }
    ASSERT_TRUE(eventually([&] { return store_->inbox(0, 100).size() == injected; }));
  };
  // The broker hangs halfway through 50 messages: what the gateway writes
  // to it from then on is never acknowledged, and dies with it.
  constexpr int kMessages = 50;
  for (int i = 0; i < kMessages; ++i) {
    auto posted = http_->Post("/v1/messages", json{{"to", "+49170" + std::to_string(1000 + i)}, {"text", "load"}}.dump(),
                              "application/json");
    ASSERT_TRUE(posted && posted->status == 202);
    if (i == kMessages / 2) broker_->freeze();
  }
  injectWhileDown(6, "while hung ");
  ASSERT_TRUE(eventually([&] { return sentIds().size() == kMessages; }, std::chrono::seconds(60)));
  broker_->crash();
  broker_->start();  // the gateway reconnects by itself

  const auto ids = sentIds();
  std::set<std::int64_t> missing(ids.begin(), ids.end());
  const auto allArrived = [&] {
    for (const auto& r : watcher.on("reviri/status")) {
      if (r.payload.value("status", "") == "sent") missing.erase(r.payload.value("id", std::int64_t{0}));
    }
    for (const auto& r : watcher.on("reviri/inbox")) missingTexts.erase(r.payload.value("text", ""));
    return missing.empty() && missingTexts.empty();
  };
  eventually(allArrived, std::chrono::seconds(60));
  EXPECT_TRUE(missing.empty()) << missing.size() << " status events lost";
  EXPECT_TRUE(missingTexts.empty()) << missingTexts.size() << " incoming messages lost";

  // Again, and the gateway restarts while the broker is gone.
  const auto saved = fs::file_time_type::clock::now();
  ASSERT_TRUE(eventually([&] { return broker_->savedSince(saved); }));
  broker_->freeze();
  injectWhileDown(4, "while restarting ");
  gateway_.reset();
  broker_->crash();
  startGateway();
  broker_->start();
  // Sooner than the rows' lease (60 s) runs out: the new gateway takes
  // back at once what the old one had left unacknowledged.
  eventually(allArrived);
  EXPECT_TRUE(missingTexts.empty()) << missingTexts.size() << " incoming messages lost over the gateway's restart";
}

struct UrlCase {
  std::string url;
  std::string target;  // "" = refused
  std::string user, password;
};

TEST(MqttUrl, TakesBrokerCredentialsAndPrefixOrSaysWhatIsWrong) {
  const UrlCase cases[] = {
      {"mqtt://broker", "mqtt://broker:1883/reviri", "", ""},
      {"mqtts://u:p%40%3A@broker:8884/home/sms/", "mqtts://broker:8884/home/sms", "u", "p@:"},
      {"mqtt://u@[::1]:1999/x", "mqtt://[::1]:1999/x", "u", ""},
      {"http://broker", "", "", ""},
      {"mqtt://broker:0", "", "", ""},
      {"mqtt://broker:99999", "", "", ""},
      {"mqtt://u:secret@:1883", "", "", ""},
      {"mqtt://broker/a/#", "", "", ""},
      {"mqtt://u:p%4@broker", "", "", ""},
  };
  for (const auto& c : cases) {
    if (c.target.empty()) {
      try {
        parseMqttUrl(c.url);
        ADD_FAILURE() << c.url << " was taken";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << "the password is not shown: " << e.what();
      }
      continue;
    }
    const MqttUrl url = parseMqttUrl(c.url);
    EXPECT_EQ(url.target(), c.target) << c.url;
    EXPECT_EQ(url.user, c.user) << c.url;
    EXPECT_EQ(url.password, c.password) << c.url;
  }
}

}  // namespace
}  // namespace reviri::gateway
