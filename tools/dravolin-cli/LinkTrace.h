#pragma once
// The CLI's view of the line: --trace (one line per exchange, to stderr or a file) and --stats
// (the link statistics per station when the program ends, and on request while it watches).
// Both read the port's exchange observer (comm/ExchangeLog.h).

#include <cstdio>
#include <string>
#include <vector>

#include "comm/ExchangeLog.h"

class TCommPortDriver;

// One trace line: local time, station, function, address, count, values, CRC, the response
// time, the outcome in words and both frames in hex, e.g.
// "2026-03-07T14:05:09.250+01:00 st=16 fn=3 addr=93 count=4 values=1000,100,500,500 crc=ok
//  4.9ms answered tx=10 03 00 5D 00 04 D6 A4 rx=10 03 08 03 E8 00 64 01 F4 01 F4 8C 5A"
std::string TraceLine(const TExchangeRecord& Record);

// The statistics in plain lines, one block per station, or as one JSON object.
std::string StatisticsText(const std::vector<TStationStatistics>& Stations);
std::string StatisticsJson(const std::vector<TStationStatistics>& Stations);

class TCliLinkTrace {
 public:
  TCliLinkTrace() = default;
  // Stops tracing and, with --stats, prints the statistics (the port must still exist).
  ~TCliLinkTrace();
  TCliLinkTrace(const TCliLinkTrace&) = delete;
  TCliLinkTrace& operator=(const TCliLinkTrace&) = delete;

  // --trace (File empty: stderr) or --trace=FILE; false with the reason when FILE cannot be
  // written.
  bool TraceTo(const std::string& File, std::string& Error);
  // --stats, as JSON with Json.
  void PrintStatisticsAtEnd(bool Json);

  // Starts tracing the port's exchanges and, with --stats, answers requests for the statistics
  // (SIGUSR1) while the program runs.
  void Attach(TCommPortDriver* Port);
  void PrintStatistics();

 private:
  TCommPortDriver* port_ = nullptr;
  bool trace_ = false;
  std::FILE* traceFile_ = nullptr;  // stderr or a file of its own
  bool stats_ = false;
  bool json_ = false;
};
