#pragma once
// What dravolin-cli prints: a tag's state as a plain line, a JSON line or a CSV cell, the
// results of writes, and ISO 8601 time stamps. JSON goes through nlohmann-json, so every name
// is escaped as JSON requires and numbers stay numbers.

#include <chrono>
#include <string>
#include <vector>

#include "core/ResultWords.h"
#include "core/Types.h"

class TPLCTag;

// The state of a tag as far as the output is concerned: its value(s), whether the device ever
// delivered one, whether it is fresh, and the result of its latest read.
struct TTagState {
  bool Block = false;          // a block: Values holds every element
  std::vector<double> Values;  // one value for a single tag
  bool HasValue = false;
  bool Stale = true;
  TProtocolIOResult Status = ioNone;
  std::string PortLost;  // the system's reason while the device behind the port is gone

  bool operator==(const TTagState& other) const;
  bool operator!=(const TTagState& other) const { return !(*this == other); }
};

TTagState CaptureTagState(TPLCTag* tag);

// A number as the tools print it: whole numbers without a fraction, others with 15 digits,
// "NaN" and "inf" spelt out.
std::string FormatNumber(double v);

// A result in plain words, as a technician reads it, is TechnicianWords (core/ResultWords.h):
// "ok", "no answer", "exception 2: illegal data address" (the Modbus exception code and its
// standard name), "not read yet". The result-code names (ioEmptyPacket, ...) are for scripts:
// JSON only. The words for a tag's latest read: "port lost: REASON" while the device is gone,
// otherwise TechnicianWords of its status.
std::string StatusWords(const TTagState& state);

// "NAME VALUE" with a fresh value; "NAME VALUE [stale: no answer]" with a value whose latest read
// failed; "NAME - [no value: no answer]" (or "[no value]" before any read) when the device never
// delivered one. Block values are separated by commas.
std::string PlainTagLine(const std::string& name, const TTagState& state);

// {"tag":NAME,"component":COMPONENT,"value":V,"status":"ioOk","stale":false}, and "reason" in
// plain words after a failed read. NAME is the operator's name, COMPONENT the window's component
// name; V is a number, an array for a block, or null when the device never delivered a value;
// non-finite numbers are null too. "status" is the result code, for scripts.
std::string JsonTagLine(const std::string& name, const std::string& component, const TTagState& state);

// The result of a write: {"set":NAME,"component":COMPONENT,"value":V,"result":"ioOk"}, and
// "reason" in plain words when it failed; V as in JsonTagLine.
std::string JsonSetLine(const std::string& name, const std::string& component,
                        const std::vector<double>& values, bool block, TProtocolIOResult result);
// "set NAME=V1,V2 ok", or "set NAME=V failed: no answer"
std::string PlainSetLine(const std::string& name, const std::vector<double>& values,
                         TProtocolIOResult result);

// The port's events in the watch stream. Plain: "port lost: MESSAGE (OS error N)" and
// "port reopened"; JSON: {"event":"port lost","os_error":N,"message":MESSAGE} and
// {"event":"port reopened"}.
std::string PlainPortEvent(bool lost, int osError, const std::string& message);
std::string JsonPortEvent(bool lost, int osError, const std::string& message);

// CSV (RFC 4180): a header "time,NAME,..." and one row per sample, the time stamp first. A cell
// holds the fresh value; it is empty while the tag has no value or its latest read failed, so a
// plot shows a gap instead of a value the device did not confirm. Block values share one quoted
// cell.
std::string CsvHeader(const std::vector<std::string>& names);
std::string CsvRow(const std::string& timestamp, const std::vector<TTagState>& states);
std::string CsvField(const std::string& text);

// Local time in ISO 8601 with milliseconds and the UTC offset: "2025-03-07T14:05:09.250+01:00".
std::string Iso8601(std::chrono::system_clock::time_point t);
