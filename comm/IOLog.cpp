/*
 * Builds the text of a port's I/O log and passes it to the platform's file code. Write does
 * nothing while no file is open; otherwise Format renders one line for each part of the command,
 * and Append receives them as a single string.
 */
#include "comm/IOLog.h"

#include "core/DateTime.h"
#include "core/DateTimeFormat.h"

namespace {

// Command names of the I/O log, padded to 12 characters.
const char* LogCommandName(TIOCommandCode c) {
  // Indexed by the command code, so the order must follow the enumeration; equal widths keep the
  // columns after the name aligned.
  static const char* const names[] = {"iocNone     ", "iocRead     ", "iocReadWrite", "iocWrite    ",
                                      "iocWriteRead"};
  return c <= iocWriteRead ? names[c] : "?           ";
}

void AppendHex(std::string& out, const BYTES& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
    out += ' ';
  }
}

}  // namespace

std::string TIOLog::Format(const TIOPacket& Packet, TIOCommandCode Command) {
  // Codes without a read or write part give an empty string, which Write takes as nothing to
  // append.
  if (Command == iocNone || Command > iocWriteRead) return {};
  // One timestamp per command.
  const std::string head =
      FormatDateTime("mmm-dd hh:nn:ss.zzz", Now()) + ", " + LogCommandName(Command) + ", Result=";
  std::string text;
  auto readLine = [&] {
    text += head;
    text += IOResultName(Packet.ReadResult);
    text += ", Received: ";
    AppendHex(text, Packet.ReadBuffer);
    text += "\r\n";
  };
  auto writeLine = [&] {
    text += head;
    text += IOResultName(Packet.WriteResult);
    text += ", Written:    ";
    AppendHex(text, Packet.WriteBuffer);
    text += "\r\n";
  };
  switch (Command) {
    case iocRead: readLine(); break;
    case iocWrite: writeLine(); break;
    case iocReadWrite:
      readLine();
      writeLine();
      break;
    case iocWriteRead:
      writeLine();
      readLine();
      break;
    default: break;
  }
  return text;
}

void TIOLog::Write(const TIOPacket& Packet, TIOCommandCode Command) {
  if (!IsOpen()) return;
  const std::string text = Format(Packet, Command);
  if (!text.empty()) Append(text);  // one write per command
}
