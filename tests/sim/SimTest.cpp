// Runs dravolin-sim as a separate process on a pseudo-terminal and talks to it like a panel would:
// a minimal RTU master written here, and libmodbus as an independent master for the start values.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <modbus.h>

#include "tests/support/ChildWait.h"
#include "tests/support/Text.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous limits that only keep a broken run from hanging; nothing here measures speed.
constexpr auto kAnswerLimit = 3s;
constexpr auto kQuiet = 300ms;

uint16_t Crc(const Bytes& b) {
  uint16_t crc = 0xFFFF;
  for (uint8_t byte : b) {
    crc ^= byte;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

Bytes Frame(Bytes pdu) {
  const uint16_t crc = Crc(pdu);
  pdu.push_back(static_cast<uint8_t>(crc & 0xFF));
  pdu.push_back(static_cast<uint8_t>(crc >> 8));
  return pdu;
}

Bytes ReadHr(uint8_t station, uint16_t addr, uint16_t count) {
  return Frame({station, 3, static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr),
                static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)});
}

Bytes WriteHr(uint8_t station, uint16_t addr, uint16_t value) {
  return Frame({station, 6, static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr),
                static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
}

Bytes WriteMulti(uint8_t station, uint16_t addr, const std::vector<uint16_t>& values) {
  Bytes f = {station,
             16,
             static_cast<uint8_t>(addr >> 8),
             static_cast<uint8_t>(addr),
             0,
             static_cast<uint8_t>(values.size()),
             static_cast<uint8_t>(2 * values.size())};
  for (uint16_t v : values) {
    f.push_back(static_cast<uint8_t>(v >> 8));
    f.push_back(static_cast<uint8_t>(v));
  }
  return Frame(f);
}

Bytes ReadInputs(uint8_t station) { return Frame({station, 2, 0, 0, 0, 16}); }

// Normal answer of station 16 to a read of holding registers.
Bytes RegisterAnswer(const std::vector<uint16_t>& regs) {
  Bytes f = {16, 3, static_cast<uint8_t>(2 * regs.size())};
  for (uint16_t v : regs) {
    f.push_back(static_cast<uint8_t>(v >> 8));
    f.push_back(static_cast<uint8_t>(v));
  }
  return Frame(f);
}

std::string Hex(const Bytes& b) {
  std::string s;
  char buf[4];
  for (uint8_t x : b) {
    std::snprintf(buf, sizeof buf, "%02x ", x);
    s += buf;
  }
  return s;
}

// The start values of holding registers 87..104.
const std::vector<uint16_t> kStartRegs = {
    0xFA24, 0xFFFF,                // PosMark -1500, low word first
    0x09C4, 0x0000,                // PosMot 2500
    0x2710, 0x0000,                // PosPreset 10000
    1000,   100,    500,  500,     // speeds
    400,    1200,   1400, 1400,    // currents
    200,    0,      0,    0x2005,  // microstep speed, two unused, configuration word (1/4 step)
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dravolin-sim-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The simulator process. The destructor always ends it by its pid, also when a test failed.
class SimProcess {
 public:
  explicit SimProcess(const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> all = {DRAVOLIN_SIM_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, DRAVOLIN_SIM_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toSim_ = in[1];
    fromSim_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " DRAVOLIN_SIM_PATH);
    }
    readyLine_ = ReadLine(10s).value_or("");
  }

  ~SimProcess() {
    Stop();
    close(toSim_);
    close(fromSim_);
  }

  const std::string& ReadyLine() const { return readyLine_; }
  pid_t Pid() const { return pid_; }

  // One control command on stdin; its one answer line.
  std::string Command(const std::string& line) {
    const std::string text = line + "\n";
    if (write(toSim_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "<write failed>";
    return ReadLine(kAnswerLimit).value_or("<no answer>");
  }

  std::optional<std::string> ReadLine(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto eol = buffer_.find('\n');
      if (eol != std::string::npos) {
        std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fromSim_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char buf[512];
      const ssize_t n = read(fromSim_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  // Waits for the process to end by itself; its exit status, or -1 if it did not end.
  int WaitExit(Clock::duration limit) {
    if (pid_ <= 0) return -1;
    int status = 0;
    const auto limitMs = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    if (testsupport::WaitForChild(pid_, static_cast<int>(limitMs), status, 10) !=
        testsupport::TChildWait::Ended)
      return -1;
    pid_ = -1;
    return ExitStatus(status);
  }

  // SIGTERM, then SIGKILL if it does not end within 5 s; the exit status as WaitExit (-1 when it
  // had to be killed).
  int Stop() {
    if (pid_ <= 0) return -1;
    int status = 0;
    const testsupport::TChildWait how = testsupport::StopChild(pid_, 5000, status, 10);
    pid_ = -1;
    return how == testsupport::TChildWait::Ended ? ExitStatus(status) : -1;
  }

 private:
  static int ExitStatus(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t pid_ = -1;
  int toSim_ = -1;
  int fromSim_ = -1;
  std::string buffer_;
  std::string readyLine_;
};

// The panel's end of the line: raw mode on the terminal the simulator serves.
class Line {
 public:
  explicit Line(const std::string& path)
      : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error(path + ": " + std::strerror(errno));
    Raw(fd_);
  }
  explicit Line(int fd) : fd_(fd) {}
  ~Line() {
    if (fd_ >= 0) close(fd_);
  }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  static void Raw(int fd) {
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
  }

  void Send(const Bytes& b) { ASSERT_EQ(write(fd_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

  // Reads until n bytes arrived or the limit passed.
  Bytes Read(size_t n, Clock::duration limit = kAnswerLimit) {
    Bytes got;
    const auto deadline = Clock::now() + limit;
    while (got.size() < n) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
      uint8_t buf[256];
      const ssize_t r = read(fd_, buf, std::min(sizeof buf, n - got.size()));
      if (r > 0) got.insert(got.end(), buf, buf + r);
    }
    return got;
  }

  // Everything that arrives within the given time (normally nothing).
  Bytes Quiet(Clock::duration span = kQuiet) { return Read(1024, span); }

  Bytes Exchange(const Bytes& request, size_t answerLength) {
    Send(request);
    return Read(answerLength);
  }

  std::vector<uint16_t> Registers(uint16_t addr, uint16_t count) {
    const Bytes a = Exchange(ReadHr(16, addr, count), 5 + 2u * count);
    std::vector<uint16_t> regs;
    if (a.size() != 5 + 2u * count || a[0] != 16 || a[1] != 3 ||
        Crc(Bytes(a.begin(), a.end() - 2)) != (a[a.size() - 2] | a.back() << 8))
      return regs;
    for (size_t i = 0; i < count; ++i)
      regs.push_back(static_cast<uint16_t>(a[3 + 2 * i] << 8 | a[4 + 2 * i]));
    return regs;
  }

  int32_t PosMot() {
    const auto r = Registers(89, 2);
    return r.size() == 2 ? static_cast<int32_t>(r[0] | static_cast<uint32_t>(r[1]) << 16) : INT32_MIN;
  }

  // Input word X1..X16, or -1 on a bad answer.
  int Inputs() {
    const Bytes a = Exchange(ReadInputs(16), 7);
    if (a.size() != 7 || a != Frame(Bytes(a.begin(), a.begin() + 5)) || a[1] != 2 || a[2] != 2) return -1;
    return a[3] | a[4] << 8;
  }

 private:
  int fd_;
};

// Polls until the condition holds; false if it never did within the limit.
bool Eventually(const std::function<bool()>& condition, Clock::duration limit = 5s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

using testsupport::ReadFile;

bool LogHas(const std::string& path, const std::string& text) {
  return Eventually([&] { return ReadFile(path).find(text) != std::string::npos; }, 3s);
}

class SimTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--link", link_, "--log", log_});
    sim_.emplace(args);
    ASSERT_EQ(sim_->ReadyLine().rfind("ready " + link_ + " -> /dev/pts/", 0), 0u) << sim_->ReadyLine();
    line_.emplace(link_);
  }

  TempDir dir_;
  const std::string link_ = dir_ / "m3";
  const std::string log_ = dir_ / "requests.log";
  std::optional<SimProcess> sim_;
  std::optional<Line> line_;
};

TEST(SimCrc, MatchesTheKnownCheckValues) {
  EXPECT_EQ(Crc({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x4B37);
  EXPECT_EQ(ReadHr(16, 0, 1), (Bytes{0x10, 0x03, 0x00, 0x00, 0x00, 0x01, 0x87, 0x4B}));
}

// libmodbus, an implementation independent of the simulator's own framing code, reads the map.
TEST_F(SimTest, StartValuesMatchTheRegisterMap) {
  Start();
  line_.reset();
  modbus_t* ctx = modbus_new_rtu(link_.c_str(), 19200, 'N', 8, 1);
  ASSERT_NE(ctx, nullptr);
  std::unique_ptr<modbus_t, void (*)(modbus_t*)> guard(ctx, [](modbus_t* c) {
    modbus_close(c);
    modbus_free(c);
  });
  ASSERT_EQ(modbus_connect(ctx), 0) << modbus_strerror(errno);
  modbus_set_slave(ctx, 16);
  modbus_set_response_timeout(ctx, 3, 0);

  uint16_t regs[18] = {};
  ASSERT_EQ(modbus_read_registers(ctx, 87, 18, regs), 18) << modbus_strerror(errno);
  EXPECT_EQ(std::vector<uint16_t>(regs, regs + 18), kStartRegs);
  EXPECT_EQ(static_cast<int32_t>(regs[0] | static_cast<uint32_t>(regs[1]) << 16), -1500);
  EXPECT_EQ(regs[17] >> 12, 2) << "stepping mode 1/4 step";

  uint16_t out = 0xFFFF;
  ASSERT_EQ(modbus_read_registers(ctx, 0, 1, &out), 1);
  EXPECT_EQ(out, 0);
  uint8_t inputs[16];
  std::fill(std::begin(inputs), std::end(inputs), 1);
  ASSERT_EQ(modbus_read_input_bits(ctx, 0, 16, inputs), 16);
  EXPECT_EQ(std::count(std::begin(inputs), std::end(inputs), 0), 16);

  // Holding registers end at 104; the controller has neither coils nor input registers.
  uint16_t beyond = 0;
  EXPECT_EQ(modbus_read_registers(ctx, 104, 2, &beyond), -1);
  EXPECT_EQ(errno, EMBXILADD);
  uint8_t coil = 0;
  EXPECT_EQ(modbus_read_bits(ctx, 0, 1, &coil), -1);
  EXPECT_EQ(errno, EMBXILADD);
}

TEST_F(SimTest, OutputWordDrivesTheMotorAndItsInputs) {
  Start();
  Line& line = *line_;

  // Hi-Z (Y8) shows on X8; the write is echoed.
  EXPECT_EQ(line.Exchange(WriteHr(16, 0, 0x0080), 8), WriteHr(16, 0, 0x0080));
  EXPECT_EQ(line.Inputs(), 0x0080);
  EXPECT_EQ(line.Exchange(WriteHr(16, 0, 0), 8), WriteHr(16, 0, 0));
  EXPECT_EQ(line.Inputs(), 0);

  // Run+ (Y1) drives PosMot up, with X4 "Run" on while it moves.
  const int32_t start = line.PosMot();
  ASSERT_EQ(start, 2500);
  line.Exchange(WriteHr(16, 0, 0x0001), 8);
  EXPECT_TRUE(Eventually([&] { return line.PosMot() > start + 100; }));
  EXPECT_EQ(line.Inputs() & 0x0008, 0x0008);
  // Hi-Z stops it even with Run+ still set.
  line.Exchange(WriteHr(16, 0, 0x0081), 8);
  EXPECT_TRUE(Eventually([&] { return line.Inputs() == 0x0080; }));
  const int32_t halted = line.PosMot();
  EXPECT_EQ(line.Quiet(200ms), Bytes{});
  EXPECT_EQ(line.PosMot(), halted);

  // Run- (Y2) drives it down.
  line.Exchange(WriteHr(16, 0, 0x0002), 8);
  EXPECT_TRUE(Eventually([&] { return line.PosMot() < halted - 100; }));
  line.Exchange(WriteHr(16, 0, 0), 8);
  EXPECT_TRUE(Eventually([&] { return line.Inputs() == 0; }));
}

TEST_F(SimTest, BroadcastsMoveWithoutAnswerAndOtherStationsAreIgnored) {
  Start();
  Line& line = *line_;
  const int32_t start = line.PosMot();

  line.Send(WriteMulti(0, 81, {100}));
  EXPECT_EQ(line.Quiet(), Bytes{}) << "a broadcast is never answered";
  EXPECT_TRUE(Eventually([&] { return line.PosMot() == start + 100; })) << line.PosMot();
  line.Send(WriteMulti(0, 82, {40}));
  EXPECT_EQ(line.Quiet(), Bytes{});
  EXPECT_TRUE(Eventually([&] { return line.PosMot() == start + 60; })) << line.PosMot();

  // A request for another station gets no answer and does not upset the next one.
  line.Send(ReadHr(5, 87, 2));
  EXPECT_EQ(line.Quiet(), Bytes{});
  EXPECT_EQ(line.Registers(87, 2), (std::vector<uint16_t>{0xFA24, 0xFFFF}));

  // Nor does a request with a broken CRC.
  Bytes broken = ReadHr(16, 0, 1);
  broken.back() ^= 0x01;
  line.Send(broken);
  EXPECT_EQ(line.Quiet(), Bytes{});
  EXPECT_EQ(line.Registers(93, 1), (std::vector<uint16_t>{1000}));

  const std::string stats = sim_->Command("stats");
  EXPECT_NE(stats.find(" broadcasts=2 ignored=1 bad-frames=1 "), std::string::npos) << stats;
}

TEST_F(SimTest, SaveCommandIsRecordedAndTheBitClears) {
  Start();
  Line& line = *line_;
  // The panel writes the word 4 with function 16 on every save.
  const Bytes echo = Frame({16, 16, 0, 10, 0, 1});
  EXPECT_EQ(line.Exchange(WriteMulti(16, 10, {4}), echo.size()), echo);
  EXPECT_TRUE(LogHas(log_, "saved config (#1)"));
  EXPECT_EQ(line.Registers(10, 1), (std::vector<uint16_t>{0}));
  EXPECT_EQ(line.Exchange(WriteHr(16, 10, 4), 8), WriteHr(16, 10, 4));
  EXPECT_TRUE(LogHas(log_, "saved config (#2)"));
  // A write without the save bit stores nothing.
  line.Exchange(WriteHr(16, 10, 3), 8);
  EXPECT_EQ(line.Registers(10, 1), (std::vector<uint16_t>{3}));
  const std::string stats = sim_->Command("stats");
  EXPECT_NE(stats.find(" saves=2"), std::string::npos) << stats;
}

struct FaultCase {
  std::vector<std::string> args;
  // Expected answer to the kth request (from 1), given its normal answer; empty = no answer.
  std::function<Bytes(int k, const Bytes& normal)> expect;
};

Bytes Exception(uint8_t station, uint8_t code) { return Frame({station, 0x83, code}); }

Bytes FromStation(uint8_t station, const Bytes& normal) {
  Bytes b(normal.begin(), normal.end() - 2);
  b[0] = station;
  return Frame(b);
}

Bytes SpoiltCrc(Bytes normal) {
  normal.back() ^= 0xFF;
  return normal;
}

// Every fault option hits exactly every Nth well-formed request to station 16; broadcasts,
// requests for other stations and broken frames in between do not count.
TEST(SimFaults, EachFaultHitsExactlyEveryNthRequest) {
  const std::vector<FaultCase> cases = {
      {{"--drop", "3"}, [](int k, const Bytes& n) { return k % 3 == 0 ? Bytes{} : n; }},
      {{"--bad-crc", "3"}, [](int k, const Bytes& n) { return k % 3 == 0 ? SpoiltCrc(n) : n; }},
      {{"--foreign", "3"}, [](int k, const Bytes& n) { return k % 3 == 0 ? FromStation(17, n) : n; }},
      {{"--foreign", "4:200"}, [](int k, const Bytes& n) { return k % 4 == 0 ? FromStation(200, n) : n; }},
      {{"--exception", "3"}, [](int k, const Bytes& n) { return k % 3 == 0 ? Exception(16, 2) : n; }},
      {{"--exception", "2:6"}, [](int k, const Bytes& n) { return k % 2 == 0 ? Exception(16, 6) : n; }},
      // Drop wins where two rules meet; each rule keeps its own count.
      {{"--drop", "2", "--bad-crc", "3"},
       [](int k, const Bytes& n) { return k % 2 == 0   ? Bytes{}
                                          : k % 3 == 0 ? SpoiltCrc(n)
                                                       : n; }},
      {{"--exception", "2:4", "--foreign", "3"},
       [](int k, const Bytes& n) {
         const Bytes a = k % 2 == 0 ? Exception(16, 4) : n;
         return k % 3 == 0 ? FromStation(17, a) : a;
       }},
  };
  for (const FaultCase& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    TempDir dir;
    std::vector<std::string> args = {"--link", dir / "m3", "--log", dir / "log"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SimProcess sim(args);
    ASSERT_FALSE(sim.ReadyLine().empty());
    Line line(dir / "m3");
    for (int k = 1; k <= 8; ++k) {
      SCOPED_TRACE("request " + std::to_string(k));
      if (k == 3) {
        // Not counted: a broadcast, another station, a broken frame.
        line.Send(WriteMulti(0, 81, {0}));
        line.Send(ReadHr(7, 0, 1));
        ASSERT_TRUE(LogHas(dir / "log", "st=7 fn=3 addr=0 count=1 -> ignored"));
        Bytes broken = ReadHr(16, 0, 1);
        broken[3] ^= 0x10;
        line.Send(broken);
        ASSERT_TRUE(LogHas(dir / "log", "bad frame (crc error)"));
        EXPECT_EQ(line.Quiet(), Bytes{});
      }
      // Each request reads a different number of registers, so a late answer shows.
      const std::vector<uint16_t> regs(kStartRegs.begin(), kStartRegs.begin() + k);
      const Bytes expected = c.expect(k, RegisterAnswer(regs));
      line.Send(ReadHr(16, 87, static_cast<uint16_t>(k)));
      if (expected.empty()) EXPECT_EQ(Hex(line.Quiet()), "");
      else EXPECT_EQ(Hex(line.Read(expected.size())), Hex(expected));
    }
    EXPECT_EQ(Hex(line.Quiet()), "") << "nothing beyond the answers";
  }
}

// Dropped and exception-answered requests are not executed; a spoilt answer's request is.
TEST_F(SimTest, FaultsSetAtRunTimeAndWhatTheyExecute) {
  Start();
  Line& line = *line_;
  EXPECT_EQ(sim_->Command("fault exception 1:3"), "ok");
  EXPECT_EQ(Hex(line.Exchange(WriteHr(16, 101, 7), 5)), Hex(Frame({16, 0x86, 3})));
  EXPECT_EQ(sim_->Command("get hr 101"), "ok 200");

  EXPECT_EQ(sim_->Command("fault off"), "ok");
  EXPECT_EQ(sim_->Command("fault drop 1"), "ok");
  line.Send(WriteHr(16, 101, 7));
  EXPECT_EQ(line.Quiet(), Bytes{});
  EXPECT_EQ(sim_->Command("get hr 101"), "ok 200");

  EXPECT_EQ(sim_->Command("fault drop 0"), "ok");
  EXPECT_EQ(sim_->Command("fault bad-crc 1"), "ok");
  EXPECT_EQ(Hex(line.Exchange(WriteHr(16, 101, 7), 8)), Hex(SpoiltCrc(WriteHr(16, 101, 7))));
  EXPECT_EQ(sim_->Command("get hr 101"), "ok 7");

  EXPECT_EQ(sim_->Command("fault off"), "ok");
  EXPECT_EQ(Hex(line.Exchange(WriteHr(16, 101, 9), 8)), Hex(WriteHr(16, 101, 9)));
  EXPECT_EQ(sim_->Command("fault bad-crc 2:1").rfind("error:", 0), 0u);
  EXPECT_EQ(sim_->Command("fault foreign 1:16").rfind("error:", 0), 0u) << "own station is not foreign";
}

// Delay and line pacing change when answers come, never what they are.
TEST_F(SimTest, DelayAndPacingKeepAnswersIntact) {
  Start({"--delay", "30", "--baud", "9600"});
  Line& line = *line_;
  EXPECT_EQ(line.Registers(87, 18), kStartRegs);
  EXPECT_EQ(line.Exchange(WriteHr(16, 0, 0x80), 8), WriteHr(16, 0, 0x80));
  EXPECT_EQ(line.Inputs(), 0x0080);
  EXPECT_EQ(line.Quiet(), Bytes{});
}

// Paced, the simulator holds the line as a real one would: the request's transmission, 3.5
// characters of silence, the answer's transmission and the silence after it, 11 bits a
// character. Sleeping can only make answers later, so only lower bounds are checked: each
// exchange takes at least its request, one silence and its answer; a run of back-to-back
// exchanges takes at least one whole line cycle (both frames, both silences) per exchange.
TEST_F(SimTest, PacedLineNeverBeatsTheLineLimit) {
  constexpr unsigned kBaud = 19200;
  Start({"--baud", std::to_string(kBaud)});
  Line& line = *line_;
  const auto charTime = std::chrono::nanoseconds(11000000000ULL / kBaud);
  const auto silence = std::chrono::nanoseconds(38500000000ULL / kBaud);
  struct Shape {
    const char* name;
    Bytes request;
    size_t answerLength;
  };
  const Shape shapes[] = {
      {"read 1 register", ReadHr(16, 87, 1), 7},
      {"read 18 registers", ReadHr(16, 87, 18), 41},
      {"read 16 inputs", ReadInputs(16), 7},
      {"write 1 register", WriteHr(16, 101, 7), 8},
      {"write 4 registers", WriteMulti(16, 93, {1000, 100, 500, 500}), 8},
  };
  constexpr int kRun = 8;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const auto frames = static_cast<int64_t>(shape.request.size() + shape.answerLength);
    const auto exchangeMin = charTime * frames + silence;
    const auto cycleMin = exchangeMin + silence;
    const auto runStart = Clock::now();
    for (int i = 0; i < kRun; ++i) {
      const auto sent = Clock::now();
      const Bytes answer = line.Exchange(shape.request, shape.answerLength);
      const auto got = Clock::now();
      ASSERT_EQ(answer.size(), shape.answerLength) << "exchange " << i;
      EXPECT_GE(got - sent, exchangeMin) << "exchange " << i;
    }
    // The last answer cannot end before kRun whole cycles minus the silence after it.
    EXPECT_GE(Clock::now() - runStart, cycleMin * kRun - silence);
  }
}

TEST_F(SimTest, ControlChannelSetsAndShowsValues) {
  const std::string socketPath = dir_ / "control";
  Start({"--control", socketPath});
  Line& line = *line_;
  SimProcess& sim = *sim_;

  EXPECT_EQ(sim.Command("set di 7 1"), "ok");
  EXPECT_EQ(sim.Command("get di 7"), "ok 1");
  EXPECT_EQ(sim.Command("get di"), "ok 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0 0");
  EXPECT_EQ(line.Inputs(), 0x0080);

  EXPECT_EQ(sim.Command("set hr 104 0x2000"), "ok");
  EXPECT_EQ(sim.Command("get hr 104"), "ok 8192");
  EXPECT_EQ(sim.Command("set pos mot -123456"), "ok");
  EXPECT_EQ(line.Registers(89, 2), (std::vector<uint16_t>{0x1DC0, 0xFFFE}));
  EXPECT_EQ(line.Registers(104, 1), (std::vector<uint16_t>{0x2000}));
  EXPECT_EQ(sim.Command("get pos"), "ok mark=-1500 mot=-123456 preset=10000");
  EXPECT_EQ(sim.Command("set hr 93 1200 150"), "ok");
  EXPECT_EQ(sim.Command("get hr 93 4"), "ok 1200 150 500 500");

  // Written over the line, seen by the control channel.
  line.Exchange(WriteMulti(16, 97, {450, 1300}), 8);
  EXPECT_EQ(sim.Command("get hr 97 2"), "ok 450 1300");

  const std::string dump = sim.Command("dump");
  EXPECT_EQ(
      dump.rfind("ok hr0=0x0000 di=0x0080 hr10=0x0000 hr81=0 hr82=0 mark=-1500 mot=-123456 preset=10000 "
                 "speeds=1200,150,500,500 currents=450,1300,1400,1400 ",
                 0),
      0u)
      << dump;
  EXPECT_NE(dump.find(" hr104=0x2000 mode=2 "), std::string::npos) << dump;
  EXPECT_EQ(sim.Command("stats").rfind("ok requests=4 answered=4 ", 0), 0u);

  for (const char* bad : {"frobnicate", "get hr 105", "get hr 100 6", "set di 16 1", "set di 2 5",
                          "set hr 0 70000", "set pos speed 1", "get"})
    EXPECT_EQ(sim.Command(bad).rfind("error: ", 0), 0u) << bad;
  EXPECT_EQ(sim.Command("get hr 0"), "ok 0") << "one answer per command, errors included";

  // The same language on the control socket; quit there ends the simulator.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  const std::string commands = "get hr 93\nget di 7\nquit\n";
  ASSERT_EQ(write(fd, commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));
  std::string answers;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) answers.append(buf, static_cast<size_t>(n));
  close(fd);
  EXPECT_EQ(answers, "ok 1200\nok 1\nok bye\n");
  EXPECT_EQ(sim.WaitExit(5s), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link_)));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socketPath)));
}

TEST_F(SimTest, EndsCleanlyOnSigtermAndRemovesItsLink) {
  Start();
  line_.reset();
  EXPECT_TRUE(std::filesystem::is_symlink(link_));
  EXPECT_EQ(sim_->Stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link_)));
}

TEST_F(SimTest, RequestLogHasOneLinePerRequest) {
  Start();
  Line& line = *line_;
  line.Registers(87, 6);
  line.Exchange(WriteHr(16, 0, 0x80), 8);
  line.Exchange(WriteMulti(16, 93, {1200, 150}), 8);
  line.Send(WriteMulti(0, 81, {100}));
  line.Send(ReadHr(5, 0, 1));
  EXPECT_EQ(line.Quiet(), Bytes{});
  line.Send({0x10, 0x03, 0x00});
  EXPECT_EQ(line.Quiet(), Bytes{});
  EXPECT_EQ(Hex(line.Exchange(ReadHr(16, 300, 1), 5)), Hex(Exception(16, 2)));

  for (const char* expected : {
           "#1 st=16 fn=3 addr=87 count=6 -> answer\n",
           "#2 st=16 fn=6 addr=0 count=1 values=128 -> answer\n",
           "#3 st=16 fn=16 addr=93 count=2 values=1200,150 -> answer\n",
           "st=0 fn=16 addr=81 count=1 values=100 -> broadcast, no answer\n",
           "st=5 fn=3 addr=0 count=1 -> ignored (other station)\n",
           "bad frame (incomplete): 10 03 00\n",
           "#4 st=16 fn=3 addr=300 count=1 -> exception 2\n",
       })
    EXPECT_TRUE(LogHas(log_, expected)) << expected << "\n" << ReadFile(log_);
}

// With --device the simulator serves a terminal that someone else created (as with socat).
TEST(SimDeviceOption, ServesAnExistingTerminal) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  char name[256];
  ASSERT_EQ(ttyname_r(slave, name, sizeof name), 0);
  Line line(master);
  Line::Raw(master);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  SimProcess sim({"--device", name});
  EXPECT_EQ(sim.ReadyLine(), std::string("ready ") + name);
  EXPECT_EQ(line.Registers(87, 18), kStartRegs);
  EXPECT_EQ(sim.Stop(), 0);
  close(slave);
}

}  // namespace
