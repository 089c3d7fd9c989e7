/*
 * Exercises the communication port through an in-memory device, so that opening, exchanges,
 * reservations, logging, error events and destruction can be checked without hardware. A typical
 * test feeds bytes to the device or scripts it with the respond and insideRead hooks, runs
 * ExecuteIO, and then compares the filled packet, the byte counters and the device's record of
 * calls. Tests with several threads park an exchange inside the device read, or wait until the
 * port counts a waiter, before they assert. Handlers queued for the main thread run while that
 * thread processes messages, which is what Pump is for. Two small driver classes cover the two
 * ways an attached driver learns that its port is going away.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "comm/CommPort.h"
#include "core/Dispatcher.h"
#include "core/Exceptions.h"
#include "core/Platform.h"
#include "tests/support/MemoryPort.h"
#include "tests/support/Text.h"
#include "tests/support/Wait.h"

namespace {

using TestPort = testsupport::TMemoryPort;

// The parts of the commands that ran, in order.
std::vector<std::string> Parts(TestPort& port) {
  std::vector<std::string> parts;
  // The device's record can also hold entries such as "discard", so the three part names are
  // picked out; comparing the whole record would tie the order checks to unrelated device calls.
  for (const std::string& c : port.Calls())
    if (c == "read" || c == "write" || c == "wait") parts.push_back(c);
  return parts;
}

// A driver that takes port notifications and records where they ran.
class NotifyDriver : public TComponent, public IPortDriverEventNotification {
 public:
  // The mask is what PortEventsToNotify returns. With 0 the driver still hands out its handlers
  // but must not be called for opening or closing.
  explicit NotifyDriver(uint32_t events) : events_(events) {}
  // Atomic because the handlers run on the notification thread while the test thread polls the
  // counts.
  std::atomic<int> opened{0}, closed{0}, removed{0};
  std::atomic<bool> ranOnMain{false};
  // Starts true and turns false at the first non-null sender, so it means something only once a
  // count shows that a handler ran.
  std::atomic<bool> senderWasNull{true};
  TCommPortDriver* port = nullptr;

  void GetPortOpenedHandler(TPortNotifyMethod& h) override {
    h = TPortNotifyMethod(this, &NotifyDriver::PortOpened);
  }
  void GetPortClosedHandler(TPortNotifyMethod& h) override {
    h = TPortNotifyMethod(this, &NotifyDriver::PortClosed);
  }
  void GetPortDisconnectedHandler(TPortNotifyMethod&) override {}
  uint32_t PortEventsToNotify() override { return events_; }
  void PortOpened(TComponent* sender) override {
    Note(sender);
    ++opened;
  }
  void PortClosed(TComponent* sender) override {
    Note(sender);
    ++closed;
  }
  void PortDisconnected(TComponent*) override {}
  // Runs inside PortRemoved before the driver detaches, which lets a test finish work that still
  // uses the port, such as joining a thread blocked in it.
  std::function<void()> onRemoved;
  void PortRemoved(TCommPortDriver* p) override {
    ++removed;
    if (onRemoved) onRemoved();
    // Detaching calls into the port, so the port must still be usable while it announces its
    // removal. Clearing the pointer afterwards keeps the driver from holding the address of a
    // destroyed port.
    if (p == port) {
      port->DetachDriver(this);
      port = nullptr;
    }
  }

 private:
  // Both flags are sticky: one call on the main thread or one non-null sender is remembered,
  // whatever later calls do.
  void Note(TComponent* sender) {
    if (IsMainThread()) ranOnMain = true;
    if (sender != nullptr) senderWasNull = false;
  }
  uint32_t events_;
};

// A driver without notification handlers. The port can reach it through SetCommunicationPort, so a
// null port after the port's destruction shows that the method was called with null.
class PlainDriver : public TComponent, public ICommPortUser {
 public:
  TCommPortDriver* port = nullptr;
  void SetCommunicationPort(TCommPortDriver* p) override {
    // The old port is left before the pointer is overwritten, since afterwards there would be
    // nothing to detach from. Passing null detaches and attaches to nothing.
    if (port) port->DetachDriver(this);
    port = p;
    if (port) port->AttachDriver(this);
  }
};

// Processes main-thread messages until the condition holds or the limit of 10000 runs out.
// Sleeping instead would leave handlers queued for this thread waiting, and the condition would
// not come true.
bool Pump(const std::function<bool()>& done) { return ProcessMessagesUntil(done, 10000); }

using testsupport::WaitUntil;

using testsupport::ReadFile;

// "mmm-dd hh:nn:ss.zzz": a month abbreviation of the locale, then fixed-width digits.
bool IsLogTimestamp(const std::string& s) {
  // Each 9 stands for one digit and other characters for themselves. The month is left out because
  // its length depends on the locale: in "Jan-05 12:34:56.789" the last 16 characters, "-05
  // 12:34:56.789", are matched.
  const std::string shape = "-99 99:99:99.999";
  // Asks for at least one byte of month in front of the 16 fixed ones.
  if (s.size() < shape.size() + 1) return false;
  const std::string tail = s.substr(s.size() - shape.size());
  for (size_t i = 0; i < shape.size(); ++i) {
    // The cast matters because isdigit is undefined for negative values, and a byte of a non-ASCII
    // month name can be negative as a plain char.
    if (shape[i] == '9' ? !std::isdigit(static_cast<unsigned char>(tail[i])) : tail[i] != shape[i])
      return false;
  }
  // The first space must be the one between day and hour, which rules out spaces in the month
  // part. For the 19 characters of "Jan-05 12:34:56.789" that is index 19 - 16 + 3 = 6.
  return s.find(' ') == s.size() - shape.size() + 3;
}

// The process id keeps test processes running side by side off each other's files. The log is
// appended to, so callers remove a leftover file before they start.
std::string TempPath(const std::string& tag) {
  return ::testing::TempDir() + "comm_" + tag + "_" + std::to_string(::getpid()) + ".log";
}

}  // namespace

TEST(CommPort, PartsRunInCommandOrderAndCountersGrow) {
  struct Case {
    TIOCommandCode cmd;
    std::vector<std::string> parts;
    int64_t tx, rx;
  };
  const Case cases[] = {
      {iocNone, {}, 0, 0},
      {iocRead, {"read"}, 0, 3},
      {iocWrite, {"write"}, 4, 0},
      {iocReadWrite, {"read", "wait", "write"}, 4, 3},
      {iocWriteRead, {"write", "wait", "read"}, 4, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(IOCommandCodeName(c.cmd));
    TestPort port;
    // Four bytes wait but three are asked for, so a read that took everything available would show
    // up in the counter and in the buffer.
    port.Receive({0xAA, 0xBB, 0xCC, 0xDD});
    port.SetActive(true);
    ASSERT_TRUE(port.Active());
    TIOPacket packet;
    const BYTES out{1, 2, 3, 4};
    // The arguments are the command, the bytes to write with their buffer, the bytes to read, the
    // driver id, the delay between the two parts and the packet to fill.
    const uint32_t id = port.ExecuteIO(c.cmd, 4, out, 3, 1, 0, &packet);
    // Every case has a fresh port, so numbering starts at 1. Even iocNone, which runs no part,
    // takes a number.
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(packet.PacketId, 1u);
    EXPECT_EQ(Parts(port), c.parts);
    EXPECT_EQ(port.TXBytes(), c.tx);
    EXPECT_EQ(port.RXBytes(), c.rx);
    // Parts that did not run keep iorNone.
    const bool wrote = c.tx > 0, read = c.rx > 0;
    EXPECT_EQ(packet.WriteResult, wrote ? iorOK : iorNone);
    EXPECT_EQ(packet.ReadResult, read ? iorOK : iorNone);
    // The buffer has the requested length even when the command has no read part, so its size does
    // not tell whether anything was received.
    EXPECT_EQ(packet.ReadBuffer.size(), 3u);
    if (read) {
      EXPECT_EQ(packet.ReadBuffer, (BYTES{0xAA, 0xBB, 0xCC}));
    }
  }
}

TEST(CommPort, PacketIsFilledFromTheCallAndThePortSettings) {
  TestPort port;
  port.SetReadRetries(5);
  port.SetWriteRetries(2);
  port.SetActive(true);
  TIOPacket packet;
  TCrossEvent someEvent(true, false);
  TIOPacket other;
  packet.CompletionEvent = &someEvent;  // ExecuteIO clears both references
  packet.ResultCopy = &other;
  packet.BytesReceived = 99;
  const BYTES out{9, 8, 7};
  EXPECT_EQ(port.ExecuteIO(iocWrite, 3, out, 2, 1, 15, &packet), 1u);
  // The same packet goes in again; its id comes from the port's own numbering and is overwritten.
  EXPECT_EQ(port.ExecuteIO(iocWrite, 3, out, 2, 1, 15, &packet), 2u);
  EXPECT_EQ(packet.PacketId, 2u);
  EXPECT_EQ(packet.BytesToWrite, 3u);
  EXPECT_EQ(packet.WriteBuffer, out);
  EXPECT_EQ(packet.WriteRetries, 2u);
  // Stays at the configured 5 because nothing was read. After a read part this field holds the
  // number of attempts made instead.
  EXPECT_EQ(packet.ReadRetries, 5u);
  EXPECT_EQ(packet.DelayBetweenCommands, 15u);
  EXPECT_EQ(packet.BytesToRead, 2u);
  EXPECT_EQ(packet.BytesReceived, 0u);
  EXPECT_EQ(packet.CompletionEvent, nullptr);
  EXPECT_EQ(packet.ResultCopy, nullptr);

  // Without a packet the exchange still runs and counts.
  EXPECT_EQ(port.ExecuteIO(iocWrite, 3, out, 0, 1, 0, nullptr), 3u);
  // Three writes of three bytes each, including the one without a packet.
  EXPECT_EQ(port.TXBytes(), 9);
}

TEST(CommPort, ClosedPortExecutesNothingAndLeavesThePacketAlone) {
  TestPort port;
  TIOPacket packet;
  // Values that a fresh packet or a normal exchange would not leave, so any write to the packet by
  // the refused call is noticed. The refusal itself is the returned 0, which no executed exchange
  // here returns.
  packet.PacketId = 77;
  packet.ReadResult = iorPortError;
  packet.WriteResult = iorTimeOut;
  packet.ReadBuffer = {1, 2};
  bool before = false;
  EXPECT_EQ(port.ExecuteIO(iocWriteRead, 1, BYTES{5}, 4, 1, 0, &packet, [&](TComponent*) { before = true; }),
            0u);
  EXPECT_FALSE(before);
  EXPECT_EQ(packet.PacketId, 77u);
  EXPECT_EQ(packet.ReadResult, iorPortError);
  EXPECT_EQ(packet.WriteResult, iorTimeOut);
  EXPECT_EQ(packet.ReadBuffer, (BYTES{1, 2}));
  EXPECT_TRUE(port.Calls().empty());
  EXPECT_EQ(port.ExchangesInProgress(), 0);
}

TEST(CommPort, BeforeAndAfterRunAroundTheExchangeWithThePortAsSender) {
  TestPort port;
  port.SetActive(true);
  std::vector<std::string> order;
  TComponent* sender = nullptr;
  port.insideRead = [&] { order.push_back("exchange"); };
  // Lets the read complete, so the order is checked for a successful exchange.
  port.Receive({7});
  port.ExecuteIO(
      iocRead, 0, {}, 1, 1, 0, nullptr,
      [&](TComponent* s) {
        sender = s;
        order.push_back("before");
      },
      [&](TComponent*) { order.push_back("after"); });
  EXPECT_EQ(order, (std::vector<std::string>{"before", "exchange", "after"}));
  EXPECT_EQ(sender, &port);
}

// The reservation belongs to a driver id and not to a thread: all calls here come from one thread,
// yet ids 1 and 2 are told apart. Asking for a port that is already reserved returns false at once
// instead of waiting.
TEST(CommPort, ReservationRules) {
  TestPort port;
  port.SetActive(true);
  EXPECT_FALSE(port.Locked());
  EXPECT_TRUE(port.Unlock(5));  // a free port unlocks
  EXPECT_FALSE(port.Lock(0));   // 0 is "no driver"
  EXPECT_TRUE(port.Lock(1));
  EXPECT_EQ(port.LockedBy(), 1u);
  EXPECT_TRUE(port.Locked());
  EXPECT_FALSE(port.Lock(1));  // not even the holder locks twice
  EXPECT_FALSE(port.Lock(2));
  EXPECT_FALSE(port.Unlock(2));  // foreign unlock changes nothing
  EXPECT_EQ(port.LockedBy(), 1u);
  // The holder's own exchanges pass.
  EXPECT_EQ(port.ExecuteIO(iocWrite, 1, BYTES{1}, 0, 1, 0, nullptr), 1u);
  EXPECT_TRUE(port.Unlock(1));
  EXPECT_EQ(port.LockedBy(), 0u);
  EXPECT_TRUE(port.Lock(2));
  EXPECT_TRUE(port.Unlock(2));
}

TEST(CommPort, ReservedPortMakesOtherDriversWaitUntilUnlock) {
  TestPort port;
  port.SetActive(true);
  ASSERT_TRUE(port.Lock(1));

  std::atomic<uint32_t> otherId{0};
  std::atomic<bool> otherDone{false};
  std::thread other([&] {
    // Blocks inside ExecuteIO, since the port is reserved for driver 1.
    otherId = port.ExecuteIO(iocWrite, 1, BYTES{2}, 0, 2, 0, nullptr);
    otherDone = true;
  });
  // Driver 1 keeps working on its own thread while driver 2 waits.
  std::thread holder([&] {
    for (int i = 0; i < 5; ++i) port.ExecuteIO(iocWrite, 1, BYTES{1}, 0, 1, 0, nullptr);
  });
  // Joining the holder before anything is unlocked shows that a waiting driver does not block the
  // one with the reservation; otherwise this join would hang.
  holder.join();
  // Without this wait the next check could pass merely because driver 2's thread had not got as
  // far as asking for the port.
  ASSERT_TRUE(WaitUntil([&] { return port.WaitingThreads() == 1; }));
  EXPECT_FALSE(otherDone.load());
  EXPECT_EQ(port.TXBytes(), 5);

  ASSERT_TRUE(port.Unlock(1));
  other.join();
  // Driver 2 may have asked before some of driver 1's five exchanges, yet it gets number 6: the
  // number is given when the exchange gets the port, not when the call is made.
  EXPECT_EQ(otherId.load(), 6u);  // ran after all of driver 1's exchanges
  EXPECT_EQ(port.TXBytes(), 6);
}

// Drivers waiting for the port get it in the order they asked for it: a driver that reserves
// again at once, as a scan thread reading without pause does, goes behind the others.
TEST(CommPort, ThePortGoesToTheWaitingDriversInTheOrderTheyCame) {
  TestPort port;
  port.SetActive(true);
  ASSERT_TRUE(port.Lock(1));
  std::mutex orderLock;
  std::vector<uint32_t> order;
  // The id is recorded while the reservation is still held, so the vector shows the order in which
  // the port was granted and not the order in which threads happened to run afterwards.
  auto reserve = [&](uint32_t id) {
    if (!port.LockWait(id, 10000)) return;
    {
      std::lock_guard<std::mutex> lock(orderLock);
      order.push_back(id);
    }
    port.Unlock(id);
  };
  std::thread second([&] { reserve(2); });
  // Driver 2 must be counted as waiting before driver 3 starts, and driver 3 before the port is
  // unlocked. Otherwise the order of arrival, and with it the expected result, would be left to
  // the scheduler.
  ASSERT_TRUE(WaitUntil([&] { return port.WaitingThreads() == 1; }));
  std::thread third([&] { reserve(3); });
  ASSERT_TRUE(WaitUntil([&] { return port.WaitingThreads() == 2; }));
  // Driver 1 lets go and at once asks again: before, it took the port straight back.
  ASSERT_TRUE(port.Unlock(1));
  // Runs on the test's own thread and returns after 2 and 3 have had their turn, which gives the
  // order 2, 3, 1.
  reserve(1);
  second.join();
  third.join();
  EXPECT_EQ(order, (std::vector<uint32_t>{2, 3, 1}));
  EXPECT_FALSE(port.Locked());
  // With nobody waiting the port is taken at once, by whoever asks.
  EXPECT_TRUE(port.LockWait(4, 0));
  EXPECT_TRUE(port.Unlock(4));
}

TEST(CommPort, LockWaitsForTheExchangeInProgress) {
  TestPort port;
  port.SetActive(true);
  TCrossEvent inside(true, false), release(true, false);
  // Holds the exchange in the middle of its device read: the first event tells the test that the
  // read has begun, the second lets it go on.
  port.insideRead = [&] {
    inside.SetEvent();
    release.WaitFor(INFINITE);
  };
  std::thread exchange([&] { port.ExecuteIO(iocRead, 0, {}, 1, 2, 0, nullptr); });
  // Lock must be tried with the exchange already inside the read. Tried earlier, it could succeed
  // at once and prove nothing.
  ASSERT_EQ(inside.WaitFor(10000), wrSignaled);
  EXPECT_EQ(port.ExchangesInProgress(), 1);

  std::atomic<bool> locked{false};
  // On its own thread because Lock blocks here until the exchange ends, and the test thread is the
  // one that has to release it.
  std::thread locker([&] { locked = port.Lock(1); });
  ASSERT_TRUE(WaitUntil([&] { return port.WaitingThreads() == 1; }));
  EXPECT_FALSE(locked.load());
  // A Lock that is still waiting has not reserved anything yet.
  EXPECT_FALSE(port.Locked());
  release.SetEvent();
  exchange.join();
  locker.join();
  EXPECT_TRUE(locked.load());
  EXPECT_EQ(port.LockedBy(), 1u);
  EXPECT_EQ(port.ExchangesInProgress(), 0);
}

// Closing goes before the exchanges still to come: a thread exchanging without pause cannot
// keep the closer waiting. At most the exchange that was already waiting for the line when the
// closer came goes out before the port closes.
TEST(CommPort, ClosingGoesBeforeTheExchangesStillToCome) {
  TestPort port;
  std::atomic<int> requests{0};  // frames the device received
  // Called from both exchanging threads, hence the atomic counter.
  port.respond = [&](const BYTES&) {
    requests.fetch_add(1);
    return BYTES{1, 2, 3};
  };
  port.SetActive(true);
  TCrossEvent inside(true, false), release(true, false);
  std::atomic<bool> first{true};
  port.insideRead = [&] {
    // The atomic exchange returns the old value, so just the first read sees true and parks. Later
    // reads pass straight through, otherwise the busy thread would stop as well.
    if (!first.exchange(false)) return;
    inside.SetEvent();
    release.WaitFor(INFINITE);
  };
  auto exchangeOnce = [&] {
    TExchangeRequest req;
    req.Peer = 1;
    req.Request = {1, 3};
    req.FirstReadLength = 3;
    req.AnswerLength = 3;
    return port.Transact(req);
  };
  std::thread held([&] { exchangeOnce(); });
  ASSERT_EQ(inside.WaitFor(10000), wrSignaled);
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load()) exchangeOnce();
  });
  std::thread closer([&] { port.SetActive(false); });
  // The closer has to be registered as waiting before the requests are counted, or exchanges that
  // rightly ran ahead of it would be held against the port.
  ASSERT_TRUE(WaitUntil([&] { return port.ControlWaiting() == 1; }));
  // The parked exchange is already in this count, because its request went out before its read
  // began. That leaves room for one more, the busy thread's exchange that was waiting for the
  // line.
  const int before = requests.load();
  release.SetEvent();
  closer.join();
  EXPECT_FALSE(port.Active());
  EXPECT_LE(requests.load() - before, 1) << "exchanges went out while the closer waited";
  // The busy thread keeps calling Transact on the closed port until it is told to stop, so the
  // flag must be set before the join.
  stop.store(true);
  busy.join();
  held.join();
}

TEST(CommPort, ExceptionInsideAnExchangeLeavesThePortConsistent) {
  TestPort port;
  port.SetActive(true);
  // An empty function marks the case where the handler throws; the other case throws from within
  // the device read. The two leave the exchange at different depths.
  const std::vector<std::pair<const char*, std::function<void()>>> throwers = {
      {"BeforeIO", nullptr}, {"read part", [] { throw Exception("device fault"); }}};
  for (const auto& [where, inside] : throwers) {
    SCOPED_TRACE(where);
    port.insideRead = inside;
    TPortNotifyEvent before;
    if (!inside) before = [](TComponent*) { throw Exception("handler fault"); };
    ASSERT_TRUE(port.Lock(3));
    EXPECT_THROW(port.ExecuteIO(iocRead, 0, {}, 2, 3, 0, nullptr, before), Exception);
    EXPECT_EQ(port.ExchangesInProgress(), 0);
    EXPECT_EQ(port.LockedBy(), 3u);  // the reservation belongs to the driver, not the exchange
    EXPECT_TRUE(port.Unlock(3));
    // The I/O lock was released: another thread gets through, and Lock does not hang.
    port.insideRead = nullptr;
    std::atomic<uint32_t> id{0};
    // A different thread is needed: if the thread that threw still owned a lock it may enter
    // again, a retry from that same thread would get through and hide the leak.
    std::thread t([&] { id = port.ExecuteIO(iocRead, 0, {}, 1, 4, 0, nullptr); });
    t.join();
    EXPECT_NE(id.load(), 0u);
    EXPECT_TRUE(port.Lock(4));
    EXPECT_TRUE(port.Unlock(4));
  }
}

TEST(CommPort, OpenAndCloseRaiseTheirEventsEveryTime) {
  TestPort port;
  std::vector<std::string> events;
  // A wrong sender is recorded under another name, so the comparison of the list at the end
  // catches it too.
  port.OnCommPortOpened = [&](TComponent* s) { events.push_back(s == &port ? "opened" : "opened?"); };
  port.OnCommPortClosed = [&](TComponent*) { events.push_back("closed"); };
  port.OnCommPortOpenError = [&](TComponent*) { events.push_back("open error"); };
  port.SetActive(true);
  // Setting the value the port already has raises the event again. The four calls therefore give
  // two "opened" and two "closed" entries.
  port.SetActive(true);
  port.SetActive(false);
  port.SetActive(false);
  port.openSucceeds = false;
  port.openError = 16;
  // The failed attempt raises the open error event alone, without "opened" or "closed", and leaves
  // the port inactive with the device's error number.
  port.SetActive(true);
  EXPECT_FALSE(port.Active());
  EXPECT_EQ(port.LastOSErrorNumber(), 16);
  // The system's own text of the code (glibc: "Device or resource busy"; the serial port's tests
  // check the texts of each system).
  EXPECT_EQ(port.LastOSErrorMessage(), OSErrorText(16));
  EXPECT_FALSE(port.LastOSErrorMessage().empty());
  EXPECT_EQ(events, (std::vector<std::string>{"opened", "opened", "closed", "closed", "open error"}));
  port.openSucceeds = true;
  port.SetActive(true);
  // A successful open resets the error kept from the failed one.
  EXPECT_EQ(port.LastOSErrorNumber(), 0);
  EXPECT_EQ(port.LastOSErrorMessage(), OSErrorText(0));
}

TEST(CommPort, EventsOfBackgroundThreadsReachTheMainThread) {
  ASSERT_TRUE(IsMainThread());
  TestPort port;
  std::atomic<int> opened{0}, readErrors{0}, writeErrors{0};
  std::atomic<bool> allOnMain{true};
  // Needs no atomic as long as the handler runs on the main thread, which allOnMain checks.
  TIOResult lastError = iorOK;
  port.OnCommPortOpened = [&](TComponent* s) {
    allOnMain = allOnMain && IsMainThread() && s == &port;
    ++opened;
  };
  port.OnCommErrorReading = [&](TIOResult e) {
    allOnMain = allOnMain && IsMainThread();
    lastError = e;
    ++readErrors;
  };
  port.OnCommErrorWriting = [&](TIOResult) {
    allOnMain = allOnMain && IsMainThread();
    ++writeErrors;
  };
  port.writeTimesOut = true;  // and nothing arrives for the reads

  std::atomic<bool> exchangeReturned{false};
  std::thread worker([&] {
    port.SetActive(true);
    // The write times out and the read finds nothing, so this command gives one error of each
    // kind. The read after it adds the second reading error.
    port.ExecuteIO(iocWriteRead, 1, BYTES{1}, 1, 1, 0, nullptr);
    port.ExecuteIO(iocRead, 0, {}, 1, 1, 0, nullptr);
    // Error handlers are queued: the exchanges do not wait for the main thread.
    exchangeReturned = true;
  });
  // The main thread processes no messages during this join. If opening or an exchange waited for
  // its handlers to run there, both threads would wait for each other.
  worker.join();
  EXPECT_TRUE(exchangeReturned.load());
  EXPECT_TRUE(Pump([&] { return opened == 1 && readErrors == 2 && writeErrors == 1; }));
  EXPECT_TRUE(allOnMain.load());
  EXPECT_EQ(lastError, iorTimeOut);

  // On the main thread the handler runs before ExecuteIO returns.
  port.ExecuteIO(iocRead, 0, {}, 1, 1, 0, nullptr);
  EXPECT_EQ(readErrors.load(), 3);
}

TEST(CommPort, DriverNotificationsRunOnTheNotificationThread) {
  NotifyDriver wantsBoth(pneOpened | pneClosed), wantsNone(0);  // outlive the port
  TestPort port;
  // PortRemoved compares against this pointer and detaches through it when the port is destroyed
  // at the end of the test.
  wantsBoth.port = &port;
  wantsNone.port = &port;
  port.AttachDriver(&wantsBoth);
  port.AttachDriver(&wantsBoth);  // once only
  port.AttachDriver(&wantsNone);
  EXPECT_EQ(port.AttachedDriverCount(), 2);

  port.SetActive(true);
  port.SetActive(false);
  // One call of each kind although the driver was attached twice, so the second attach did not
  // register it again.
  EXPECT_TRUE(Pump([&] { return wantsBoth.opened == 1 && wantsBoth.closed == 1; }));
  EXPECT_FALSE(wantsBoth.ranOnMain.load());
  EXPECT_TRUE(wantsBoth.senderWasNull.load());
  EXPECT_EQ(wantsNone.opened + wantsNone.closed, 0);

  TComponent notADriver;
  try {
    port.AttachDriver(&notADriver);
    // FAIL returns from the test without throwing, so the handler below sees nothing but an
    // exception from AttachDriver.
    FAIL() << "attached a plain component";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "The component is not a valid protocol driver");
  }
  port.DetachDriver(&wantsNone);
  // Detaching a driver that is no longer attached changes nothing; the count stays at 1.
  port.DetachDriver(&wantsNone);
  EXPECT_EQ(port.AttachedDriverCount(), 1);
}

TEST(CommPort, DestroyingThePortTellsEveryDriver) {
  NotifyDriver notify(0);
  PlainDriver plain;
  {
    TestPort port;
    notify.port = &port;
    port.AttachDriver(&notify);
    plain.SetCommunicationPort(&port);
    port.SetActive(true);
    // The port is still open when the scope ends, so its destruction has an open device to deal
    // with but must not report that through this handler.
    port.OnCommPortClosed = [](TComponent*) { FAIL() << "no events while destroying"; };
  }
  EXPECT_EQ(notify.removed.load(), 1);
  EXPECT_EQ(notify.port, nullptr);
  EXPECT_EQ(plain.port, nullptr);
}

TEST(CommPort, DestroyingReleasesExchangesWaitingForAReservation) {
  // Driver 2's thread waits for a reservation that driver 1 never releases. When the port is
  // destroyed, driver 2 waits for its thread (as a protocol driver waits for its scan cycle):
  // the waiting exchange must give up, or destruction would hang.
  NotifyDriver waitingDriver(0);
  // Starts at a value other than 0, so the 0 checked at the end must have come from ExecuteIO.
  std::atomic<uint32_t> id{99};
  std::atomic<bool> started{false};
  std::thread worker;
  {
    TestPort port;
    port.SetActive(true);
    waitingDriver.port = &port;
    port.AttachDriver(&waitingDriver);
    ASSERT_TRUE(port.Lock(1));
    worker = std::thread([&] {
      started = true;
      id = port.ExecuteIO(iocWrite, 1, BYTES{1}, 0, 2, 0, nullptr);
    });
    ASSERT_TRUE(WaitUntil([&] { return port.WaitingThreads() == 1; }));
    // Joins while the port is being destroyed. NotifyDriver runs this before it detaches, so the
    // waiting exchange has to be given up before the drivers are told, or the join would not
    // return.
    waitingDriver.onRemoved = [&] { worker.join(); };
  }
  EXPECT_EQ(waitingDriver.removed.load(), 1);
  EXPECT_FALSE(worker.joinable());
  EXPECT_EQ(id.load(), 0u);
}

TEST(CommPort, ActiveAndLogSettingsTakeEffectWhenLoadingEnds) {
  TComponent form;
  const std::string path = TempPath("loaded");
  std::remove(path.c_str());
  TestPort* port = nullptr;
  int opened = 0;
  {
    // Within this scope the form counts as being loaded: the port takes the new settings but
    // reports them as off and leaves the device unopened. They are applied when the scope ends.
    TLoadingScope scope(&form);
    port = new TestPort(&form);
    port->OnCommPortOpened = [&](TComponent*) { ++opened; };
    port->SetLogFile(path);
    port->SetLogIOActions(true);
    port->SetActive(true);
    EXPECT_FALSE(port->Active());
    EXPECT_FALSE(port->LogIOActions());
    EXPECT_EQ(port->Opens(), 0);
  }
  EXPECT_TRUE(port->Active());
  EXPECT_TRUE(port->LogIOActions());
  EXPECT_EQ(opened, 1);
  port->ExecuteIO(iocWrite, 1, BYTES{0x5A}, 0, 1, 0, nullptr);
  EXPECT_NE(ReadFile(path).find("Written:    5A \r\n"), std::string::npos);
  // The port belongs to the form and is destroyed here, so the pointer must not be used any more.
  // This comes before the removal of the log file the port was writing.
  form.DestroyComponents();
  std::remove(path.c_str());
}

TEST(CommPort, IOLogLinesByteForByte) {
  const std::string path = TempPath("lines");
  std::remove(path.c_str());
  TestPort port;
  port.SetActive(true);
  port.SetLogFile(path);
  port.SetLogIOActions(true);
  // The read times out one byte short. The log still shows all three positions, with 00 for the
  // byte that did not come.
  port.Receive({0x01, 0xAB});  // two of the three bytes asked for
  port.ExecuteIO(iocWriteRead, 4, BYTES{0x10, 0x03, 0x00, 0xFF}, 3, 1, 0, nullptr);
  port.Receive({0x01, 0xAB});
  port.writeTimesOut = true;
  // The read part gets its two bytes and the write part fails, which shows that each line carries
  // the result of its own part and that unsuccessful writes are logged with their data.
  port.ExecuteIO(iocReadWrite, 1, BYTES{0x0A}, 2, 1, 0, nullptr);
  port.writeTimesOut = false;
  port.Receive({0x01});
  port.ExecuteIO(iocRead, 0, {}, 1, 1, 0, nullptr);
  port.ExecuteIO(iocWrite, 2, BYTES{0x00, 0x7F}, 0, 1, 0, nullptr);
  port.ExecuteIO(iocNone, 0, {}, 0, 1, 0, nullptr);
  // A read of no bytes leaves a line with empty data, while iocNone leaves none. The six commands
  // thus give 2 + 2 + 1 + 1 + 0 + 1 = 7 lines.
  port.ExecuteIO(iocRead, 0, {}, 0, 1, 0, nullptr);

  const std::vector<std::string> expected = {
      "iocWriteRead, Result=iorOK, Written:    10 03 00 FF ",
      "iocWriteRead, Result=iorTimeOut, Received: 01 AB 00 ",
      "iocReadWrite, Result=iorOK, Received: 01 AB ",
      "iocReadWrite, Result=iorTimeOut, Written:    0A ",
      "iocRead     , Result=iorOK, Received: 01 ",
      "iocWrite    , Result=iorOK, Written:    00 7F ",
      "iocRead     , Result=iorOK, Received: ",
  };
  const std::string text = ReadFile(path);
  std::vector<std::string> lines, stamps;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find("\r\n", pos);
    ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  // Must stop the test on a mismatch, because the loop and the timestamp checks index both lists
  // by position.
  ASSERT_EQ(lines.size(), expected.size()) << text;
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    // The timestamp contains no comma, so the first one ends it and the rest can be compared
    // exactly.
    const size_t comma = lines[i].find(", ");
    ASSERT_NE(comma, std::string::npos);
    const std::string stamp = lines[i].substr(0, comma);
    EXPECT_TRUE(IsLogTimestamp(stamp)) << stamp;
    EXPECT_EQ(lines[i].substr(comma + 2), expected[i]);
    stamps.push_back(stamp);
  }
  // One timestamp per command.
  EXPECT_EQ(stamps[0], stamps[1]);
  EXPECT_EQ(stamps[2], stamps[3]);
  std::remove(path.c_str());
}

TEST(CommPort, IOLogFollowsTheFileAndKeepsWritingWhenSetAgain) {
  const std::string first = TempPath("first"), second = TempPath("second");
  std::remove(first.c_str());
  std::remove(second.c_str());
  {
    // The inner scope closes this stream before the port opens the same file.
    std::ofstream f(first, std::ios::binary);
    f << "old line\r\n";  // appended to, never truncated
  }
  TestPort port;
  port.SetActive(true);
  port.SetLogFile(first);
  port.SetLogIOActions(true);
  port.ExecuteIO(iocWrite, 1, BYTES{0x11}, 0, 1, 0, nullptr);
  port.SetLogIOActions(true);  // same value: stays open and writing
  port.ExecuteIO(iocWrite, 1, BYTES{0x22}, 0, 1, 0, nullptr);
  // Changes the file while logging is on; the next exchange must go to the new file without
  // logging being switched on again.
  port.SetLogFile(second);
  port.ExecuteIO(iocWrite, 1, BYTES{0x33}, 0, 1, 0, nullptr);
  port.SetLogIOActions(false);
  port.ExecuteIO(iocWrite, 1, BYTES{0x44}, 0, 1, 0, nullptr);

  const std::string a = ReadFile(first), b = ReadFile(second);
  // Searching backwards from position 0 can match only at the start, so this checks that the file
  // still begins with the old line.
  EXPECT_EQ(a.rfind("old line\r\n", 0), 0u);
  EXPECT_NE(a.find("Written:    11 \r\n"), std::string::npos);
  EXPECT_NE(a.find("Written:    22 \r\n"), std::string::npos);
  EXPECT_EQ(a.find("Written:    33"), std::string::npos);
  EXPECT_NE(b.find("Written:    33 \r\n"), std::string::npos);
  EXPECT_EQ(b.find("Written:    44"), std::string::npos);

  // A second writer on the same log is refused.
  TestPort other;
  // Naming the file is accepted although the other port uses it. The refusal comes when logging is
  // switched on, and the setting then stays off.
  other.SetLogFile(second);
  port.SetLogIOActions(true);
  EXPECT_THROW(other.SetLogIOActions(true), Exception);
  EXPECT_FALSE(other.LogIOActions());
  std::remove(first.c_str());
  std::remove(second.c_str());
}

TEST(CommPort, RatesFollowTheTraffic) {
  TestPort port;
  port.SetActive(true);
  EXPECT_EQ(port.CommandsPerSecond(), 0);
  port.respond = [](const BYTES&) { return BYTES{9}; };
  // Five commands of three bytes make 15 bytes sent. Each asks for two bytes and is answered with
  // one.
  for (int i = 0; i < 5; ++i) port.ExecuteIO(iocWriteRead, 3, BYTES{1, 2, 3}, 2, 1, 0, nullptr);
  // Once the second that saw the traffic is over, the rates show it...
  int32_t seen = 0;
  int64_t tx = 0;
  ASSERT_TRUE(ProcessMessagesUntil(
      [&] {
        // Both rates are kept from the same pass, because by the time the wait returns a later
        // reading might already belong to another second.
        seen = port.CommandsPerSecond();
        tx = port.TXBytesSecond();
        return seen > 0;
      },
      5000));
  // Upper limits and not exact values: the five commands may fall on both sides of a second's
  // boundary, and one second then shows just some of them.
  EXPECT_LE(seen, 5);
  EXPECT_LE(tx, 15);
  EXPECT_LE(port.RXBytesSecond(), 5);  // one byte answered per command
  // ...and a second without traffic brings them back to zero.
  EXPECT_TRUE(
      ProcessMessagesUntil([&] { return port.CommandsPerSecond() == 0 && port.TXBytesSecond() == 0; }, 5000));
  // The total is not affected by the rates going back to zero.
  EXPECT_EQ(port.TXBytes(), 15);
}

TEST(CommPort, ThePortsRetriesResultsAndLossRestOnTheDeviceOperations) {
  // The base, not the device, retries reads, judges the parts, clears the buffers after a
  // failure, raises the error events and handles a device found gone.
  struct Case {
    const char* name;
    uint32_t readRetries;
    bool clearOnErrors;
    BYTES atOnce, late;  // the answer's bytes before the first attempt, after it
    // A value other than 0 is the error number with which the device disappears during that part.
    int loseOnWriteWith, loseOnReadWith;
    int attempts;
    TIOResult write, read;
    bool cleared, lost;
  };
  // The second and fourth rows use the same bytes: with retries the 1 from the first attempt is
  // kept and 2, 3 complete it, with a single attempt the read fails. In the last two rows the loss
  // ends the reading early, after one attempt or before the first, although three are allowed.
  const Case cases[] = {
      {"whole at once", 3, true, {1, 2, 3}, {}, 0, 0, 1, iorOK, iorOK, false, false},
      {"rest on the second attempt", 3, true, {1}, {2, 3}, 0, 0, 2, iorOK, iorOK, false, false},
      {"silent: every attempt", 3, true, {}, {}, 0, 0, 3, iorOK, iorTimeOut, true, false},
      {"one attempt only", 1, true, {1}, {2, 3}, 0, 0, 1, iorOK, iorTimeOut, true, false},
      {"no clearing when not wanted", 2, false, {}, {}, 0, 0, 2, iorOK, iorTimeOut, false, false},
      {"gone while reading", 3, true, {}, {}, 0, 5, 1, iorOK, iorTimeOut, false, true},
      {"gone while writing", 3, true, {}, {}, 6, 0, 0, iorTimeOut, iorTimeOut, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPort port;
    int disconnected = 0, readErrors = 0, writeErrors = 0;
    port.OnCommPortDisconnected = [&](TComponent*) { ++disconnected; };
    port.OnCommErrorReading = [&](TIOResult) { ++readErrors; };
    port.OnCommErrorWriting = [&](TIOResult) { ++writeErrors; };
    port.SetReadRetries(c.readRetries);
    port.SetClearBuffersOnCommErrors(c.clearOnErrors);
    port.SetActive(true);
    // Runs when the request is written. The late bytes are scheduled to follow the next read, so
    // the first attempt cannot see them.
    port.respond = [&](const BYTES&) {
      port.ReceiveAfterNextRead(c.late);
      return c.atOnce;
    };
    port.loseWith = c.loseOnWriteWith;
    bool armed = c.loseOnReadWith != 0;
    // Setting the loss before the exchange would already hit the write. Arming it from within the
    // first read lets the write succeed, and the flag makes it happen once.
    port.insideRead = [&] {
      if (armed) port.loseWith = c.loseOnReadWith;
      armed = false;
    };
    TIOPacket packet;
    // Failed parts and even a lost device still count as an executed exchange with a number; the
    // failure is reported in the packet.
    ASSERT_NE(port.ExecuteIO(iocWriteRead, 1, BYTES{0x42}, 3, 1, 0, &packet), 0u);
    EXPECT_EQ(port.ReadAttempts(), c.attempts);
    // The field goes in as the configured limit and comes back as the attempts made, down to 0
    // when the write already lost the device.
    EXPECT_EQ(packet.ReadRetries, static_cast<uint32_t>(c.attempts));
    EXPECT_EQ(packet.WriteResult, c.write);
    EXPECT_EQ(packet.ReadResult, c.read);
    if (c.read == iorOK) {
      EXPECT_EQ(packet.ReadBuffer, (BYTES{1, 2, 3}));
    }
    const auto calls = port.Calls();
    // A failed read throws away the input only; the request has left the line.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "discard") > 0, c.cleared);
    EXPECT_EQ(0, std::count(calls.begin(), calls.end(), "clear"));
    EXPECT_EQ(port.DeviceLost(), c.lost);
    // On the main thread the events run before ExecuteIO returns; a lost device is told by the
    // disconnection event alone.
    EXPECT_EQ(readErrors, c.read == iorOK || c.lost ? 0 : 1);
    EXPECT_EQ(writeErrors, c.write == iorOK || c.lost ? 0 : 1);
    if (c.lost) {
      // At most one of the two numbers is set in a row, so the sum is the one in use: 5 + 0 or 0 +
      // 6.
      EXPECT_EQ(port.LastOSErrorNumber(), c.loseOnReadWith + c.loseOnWriteWith);
      // Unlike the error events, the disconnection may still be queued when ExecuteIO returns, so
      // messages are processed until it arrives.
      EXPECT_TRUE(Pump([&] { return disconnected == 1; }));
    }
  }
}
