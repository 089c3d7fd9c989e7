#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <modbus.h>

#include "tools/dravolin-sim/RequestLog.h"
#include "tools/dravolin-sim/SimDevice.h"

namespace dravolin::sim {

// Length of the request frame that starts the buffer, from its function code:
// > 0 the whole frame's length, 0 more bytes are needed to tell, -1 unknown function
// (such a frame ends with the line falling silent).
int RequestFrameLength(const uint8_t* data, size_t size);

// One line of the request log describing a frame: station, function, address, count, values.
std::string DescribeRequest(const std::vector<uint8_t>& frame);

// The Modbus RTU slave on the line. A thread of its own cuts the incoming bytes into frames,
// lets libmodbus check and execute requests against the device's mapping, applies the fault
// rules and writes the answers, paced like a real line when a baud rate is given.
class RtuServer {
 public:
  RtuServer(SimDevice& device, RequestLog& log, int station, unsigned paceBaud);
  ~RtuServer();
  RtuServer(const RtuServer&) = delete;
  RtuServer& operator=(const RtuServer&) = delete;

  // Creates a pseudo-terminal in raw mode and serves its master side; ServedPath() is then
  // the terminal's path that clients open.
  bool OpenOwnTerminal(std::string& error);
  // Serves an existing device (a socat end, a pseudo-terminal, a serial port), set to raw
  // 8 data bits with `parity` ('E', 'O', 'N') and `stopBits` at lineBaud where the device takes
  // it. A device that hangs up is opened again.
  bool OpenDevice(const std::string& path, unsigned lineBaud, char parity, int stopBits, std::string& error);
  const std::string& ServedPath() const { return servedPath_; }

  // Own terminal only: answer only while the client has set the line to this baud rate, parity
  // and stop bits (read back from the terminal); otherwise the bytes are not understood and
  // nothing answers, as with a controller set differently. Before Start.
  void CheckLineSettings(unsigned baud, char parity, int stopBits);
  // Every received byte goes back on the line at once, before any answer (a two-wire adapter
  // without echo suppression). Before Start.
  void SetEcho(bool on) { echo_ = on; }
  // Every Nth frame received, garbage bytes (no frame) go on the line before the answer; 0 off.
  void SetNoise(unsigned every) { noiseEvery_ = every; }

  bool Start(std::string& error);
  void Stop();

 private:
  void Run();
  // Returns false when the frame failed its checksum, so the line is resynchronised.
  // The line fell silent: what is pending is a whole frame of unknown length or a broken one.
  void EndOfSilence(std::vector<uint8_t>& pending, bool& resync,
                    std::chrono::steady_clock::time_point lastRx);
  bool HandleFrame(const std::vector<uint8_t>& frame, std::chrono::steady_clock::time_point end);
  // Executes a well-formed request for this station or a broadcast through libmodbus.
  std::vector<uint8_t> Execute(const std::vector<uint8_t>& frame, std::string& note);
  std::vector<uint8_t> ExceptionAnswer(const std::vector<uint8_t>& frame, int code) const;
  void SendAnswer(const std::vector<uint8_t>& answer, std::chrono::steady_clock::time_point requestEnd,
                  unsigned delayMs);
  bool WaitUntil(std::chrono::steady_clock::time_point when);
  bool WriteAll(const uint8_t* data, size_t size);
  void LineLost(const char* why);
  bool ReopenDevice();
  std::chrono::steady_clock::duration FrameGap() const;
  // Line model when paced: one character is 11 bit times, the silence between frames 3.5
  // characters (1.75 ms above 19200 baud).
  std::chrono::steady_clock::duration CharTime() const;
  std::chrono::steady_clock::duration Silence() const;
  // Books a request of this many bytes that arrived at `arrived` on the line and returns when
  // its transmission ended.
  std::chrono::steady_clock::time_point RequestOnLine(size_t bytes,
                                                      std::chrono::steady_clock::time_point arrived);

  SimDevice& device_;
  RequestLog& log_;
  const int station_;
  const unsigned paceBaud_;
  // Paced: when the last frame and the silence after it have passed (the server thread's).
  std::chrono::steady_clock::time_point lineFreeAt_{};

  int lineFd_ = -1;
  int holdFd_ = -1;  // our own terminal's client side, kept open so the master never hangs up
  bool ownTerminal_ = false;
  std::string devicePath_;
  unsigned lineBaud_ = 19200;
  char lineParity_ = 'E';
  int lineStopBits_ = 1;
  std::string servedPath_;
  bool checkLine_ = false;
  unsigned checkBaud_ = 19200;
  char checkParity_ = 'E';
  int checkStopBits_ = 1;
  bool echo_ = false;
  unsigned noiseEvery_ = 0;
  unsigned framesSeen_ = 0;  // for the noise rule (the server thread's)
  // Whether the client's line settings are the ones checked for; the client's as text in `client`.
  bool LineSettingsMatch(std::string& client) const;

  modbus_t* ctx_ = nullptr;
  int libFd_ = -1;   // socket end that libmodbus reads requests from and writes answers to
  int feedFd_ = -1;  // our end of that socket pair
  int stopRead_ = -1;
  int stopWrite_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace dravolin::sim
