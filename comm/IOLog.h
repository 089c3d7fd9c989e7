#pragma once
// A port's optional I/O log: one line per part of every command, appended to a file that no
// other writer may hold at the same time. The file operations are the platform's (IOLogPosix.cpp).

#include <string>

#include "comm/CommTypes.h"

class TIOLog {
 public:
  TIOLog() = default;
  ~TIOLog() { Close(); }
  TIOLog(const TIOLog&) = delete;
  TIOLog& operator=(const TIOLog&) = delete;

  // Opens Path for appending (created if missing) and takes it for this writer alone. Raises
  // "Cannot open file "Path". <reason>" when it cannot be opened or another writer holds it.
  void Open(const std::string& Path);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

  // Appends the lines of one command: "mmm-dd hh:nn:ss.zzz, <command>, Result=<result>,
  // Received: <hex>" and/or "... Written:    <hex>", in the order the parts ran. A full disk
  // loses lines, never the exchange.
  void Write(const TIOPacket& Packet, TIOCommandCode Command);

 private:
  // The lines Write appends for one command.
  static std::string Format(const TIOPacket& Packet, TIOCommandCode Command);
  void Append(const std::string& Text);

  int fd_ = -1;
};
